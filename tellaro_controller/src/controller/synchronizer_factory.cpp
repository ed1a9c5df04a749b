/*
 * Adapts a Synchronizer to the StoreSynchronizer interface: makeStoreSynchronizer builds one from
 * a store, a client and a device id, and the wrapper passes both of its calls straight on to it.
 */
#include "tellaro_controller/store_controller.h"

#include "tlr_pos_offline/synchronizer.h"

namespace tlr {

namespace {

class ProductSynchronizer final : public StoreSynchronizer {
public:
    explicit ProductSynchronizer(std::shared_ptr<Synchronizer> synchronizer) : _synchronizer(std::move(synchronizer)) {}

    // Both methods return the inner task itself, without a coroutine frame of their own.
    QCoro::Task<> pushPending() override { return _synchronizer->pushPending(); }
    QCoro::Task<nlohmann::json> refresh() override { return _synchronizer->refresh(); }

private:
    std::shared_ptr<Synchronizer> _synchronizer;
};

} // namespace

std::shared_ptr<StoreSynchronizer> makeStoreSynchronizer(std::shared_ptr<LocalStore> store, StoreClient* client,
                                                         std::string deviceId) {
    return std::make_shared<ProductSynchronizer>(Synchronizer::create(std::move(store), client, std::move(deviceId)));
}

} // namespace tlr

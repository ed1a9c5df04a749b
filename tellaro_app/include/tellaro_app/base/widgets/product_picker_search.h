#pragma once

#include "tellaro_app/base/widgets/product_search_index.h"
#include "tlr_contracts/catalog_product.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <vector>

namespace tlr {

class StoreController;

// The product pickers' search over the controller's catalogue: one per controller, shared by every picker and
// picker field of it, folded once per catalogue on a worker thread (from the previous fold, so that unchanged
// products keep their folded texts) rather than by each picker as it opens. A fold keeps the catalogue it was made
// from, so that its row numbers stay valid while the controller moves on to another one.
class ProductPickerSearch : public QObject {
    Q_OBJECT

public:
    struct Folded {
        std::shared_ptr<const std::vector<CatalogProduct>> catalogue;
        ProductSearchIndex index;
    };

    // The one of that controller, made on first use (freed with the controller).
    static ProductPickerSearch& of(StoreController& controller);
    ~ProductPickerSearch() override;

    // A picker or a field that reads the search: while any is attached, each new catalogue is folded as it comes.
    void attach();
    void detach();

    // The search over the catalogue the controller holds now: the fold already done, or the one under way (waited
    // for); folded here only when none was started for it (a catalogue set without a notification). Never null.
    std::shared_ptr<const Folded> current();
    // The latest fold, perhaps of a catalogue the controller has replaced since (its rows match its own catalogue);
    // starts folding the catalogue held when it is not. Null before the first fold.
    std::shared_ptr<const Folded> latest();
    // Starts folding the catalogue held on a worker when it is neither folded nor being folded.
    void prepare();

    // Whether a fold is under way on a worker.
    bool folding() const { return _running; }
    // How many folds were taken in, and how many of them ran on the interface thread.
    std::int64_t folds() const { return _folds; }
    std::int64_t foldsHere() const { return _foldsHere; }

    // Lets go of a fold from the interface thread: the last hold on a replaced catalogue of 100 000 products is
    // freed on a worker.
    static void release(std::shared_ptr<const Folded> folded);

Q_SIGNALS:
    // A fold of another catalogue was taken in: `latest()` has it.
    void folded();

private:
    explicit ProductPickerSearch(StoreController& controller);
    void start();
    void take(std::shared_ptr<const Folded> fresh);
    void finished();
    std::shared_ptr<const Folded> takePending();

    StoreController& _controller;
    int _users = 0;
    std::shared_ptr<const Folded> _folded;
    QFuture<std::shared_ptr<const Folded>> _pending;
    bool _running = false;
    // One per fold (a watcher given another future may still deliver the previous one's end).
    QPointer<QFutureWatcher<std::shared_ptr<const Folded>>> _watcher;
    std::int64_t _folds = 0;
    std::int64_t _foldsHere = 0;
};

} // namespace tlr

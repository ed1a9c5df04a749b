#include "tellaro_controller/store_controller.h"

namespace tlr {

// The register profiles of this workstation (other registers' accounts on the same machine) are read and
// compared with the server's list here. A workstation with one register has nothing to load or reconcile.

QCoro::Task<> StoreController::_loadRegisterProfiles() {
    co_return;
}

QCoro::Task<> StoreController::_reconcileRegisterProfiles(std::optional<QString> folder) {
    (void)folder;
    co_return;
}

} // namespace tlr

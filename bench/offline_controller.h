#pragma once

// What a GUI benchmark builds its page on: a controller without a server or timers, its support folder the
// one given (a temporary folder the benchmark holds), its secure storage in memory.
#include "tellaro_controller/platform_doubles.h"
#include "tellaro_controller/store_controller.h"

#include <QString>

#include <memory>

namespace tlr::bench {

inline std::unique_ptr<StoreController> offlineController(const QString& supportDirectory) {
    StoreControllerServices services;
    services.secureStorage = std::make_shared<FakeSecureStorage>();
    services.supportDirectory = [supportDirectory] {
        return supportDirectory;
    };
    services.startTimers = false;
    return std::make_unique<StoreController>(std::move(services));
}

} // namespace tlr::bench

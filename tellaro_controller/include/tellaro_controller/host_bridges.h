#pragma once

#include "tlr_pos_offline/document_archive.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <nlohmann/json.hpp>

namespace tlr {

// The application-support folder of this application for the current user, as the platform's folder
// service gives it, in the platform's own separators. It is not created here (the controller's start-up
// does that). Fails with DomainError "support_directory" when the platform gives none.
QString desktopSupportDirectory();

// The one document archive of the process, made on first use over the user's documents folder and the
// application-support folder; every later use gives the same archive, so the folder chosen in the settings
// card is the one the document buttons use.
DocumentArchive& desktopDocumentArchive();

// The bridge to a host service that only a macOS build provides. Here it is inert: never configured, and
// every request fails with "mac_host_missing"; callers show that message.
class MacHostClient {
public:
    bool configured() const;
    QCoro::Task<nlohmann::json> call(nlohmann::json request) const;
    // The start-up's preparation step: nothing to prepare, completes at once.
    QCoro::Task<> prepare() const;
};

} // namespace tlr

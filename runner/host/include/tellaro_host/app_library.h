#pragma once

#include "tellaro_host/app_entry.h"
#include "tellaro_host/run_host.h"

#include <QLibrary>
#include <QString>

namespace tlr {

// The application library beside the program: "data/<file>" in the program's own folder. Resolved from the
// program's location, never from the working directory, so that a library planted in whatever folder the
// program was started from is never loaded.
QString defaultAppLibraryPath();

// Loads the application library and finds its entry. The library stays loaded for the rest of the process:
// widgets and code it made may live until exit.
class AppLibrary {
public:
    explicit AppLibrary(QString path);

    bool load();
    QString errorString() const { return _error; }

    // A factory that builds the root through the library's entry; it builds nothing when the library is not
    // loaded.
    RootFactory rootFactory() const;

private:
    QLibrary _library;
    AppEntryFunction _entry = nullptr;
    QString _error;
};

} // namespace tlr

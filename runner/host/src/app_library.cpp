/*
 * Loads a shared library through QLibrary, finds one entry in it by name and wraps that entry in a
 * factory. Call load() before rootFactory(): the factory copies the entry pointer when it is made,
 * so one made earlier keeps returning null.
 */
#include "tellaro_host/app_library.h"

#include "tellaro_host/app_entry.h"

#include <QCoreApplication>
#include <QDir>

namespace tlr {

QString defaultAppLibraryPath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/" TLR_APP_LIBRARY_FILE));
}

AppLibrary::AppLibrary(QString path) : _library(std::move(path)) {}

// A repeated call drops the earlier entry and error first, so a failed load leaves a null entry
// and the text of the step that stopped it.
bool AppLibrary::load() {
    _entry = nullptr;
    _error.clear();
    if (!QDir::isAbsolutePath(_library.fileName())) {
        _error = QStringLiteral("the application library path must be absolute: %1").arg(_library.fileName());
        return false;
    }
    if (!_library.load()) {
        _error = _library.errorString();
        return false;
    }
    _entry = reinterpret_cast<AppEntryFunction>(_library.resolve(appEntryName));
    if (_entry == nullptr) {
        _error = QStringLiteral("%1 has no entry %2").arg(_library.fileName(), QLatin1String(appEntryName));
        return false;
    }
    return true;
}

RootFactory AppLibrary::rootFactory() const {
    const AppEntryFunction entry = _entry;
    return [entry](const QStringList& arguments, const PlatformServices& services) -> QWidget* {
        return entry != nullptr ? entry(&arguments, &services) : nullptr;
    };
}

} // namespace tlr

#pragma once

#include <QString>

namespace tlr {

// Private folders under one base folder (the system's temporary folder unless one is given, as tests do),
// kept until they are removed: their owner removes them on every road.
class TempFolders {
public:
    // An empty base means the system's temporary folder.
    explicit TempFolders(QString base = {});
    virtual ~TempFolders() = default;

    const QString& base() const { return _base; }
    // A new empty folder "<base>/<prefix><unique suffix>"; fails with the `DomainError` "qvo_temp_folder".
    virtual QString make(const QString& prefix);
    // Removes the folder with everything in it; false when something stayed (never throws).
    virtual bool remove(const QString& path) noexcept;

private:
    QString _base;
};

} // namespace tlr

#pragma once

// The store simulator run as a separate process on a free loopback port, the way the demo runs it, for the
// end-to-end pairing and sign-in tests.

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace tlr::test {

// The simulator program of this build: beside the test programs in the build folder.
inline QString storeSimulatorProgram() {
    const QString relative = QStringLiteral("tools/store_simulator/tellaro_store_simulator");
    const QString root = qEnvironmentVariable("TLR_BINARY_DIR");
    if (!root.isEmpty() && QFileInfo::exists(QDir(root).filePath(relative))) {
        return QDir(root).filePath(relative);
    }
    // tests live in <build>/tellaro_desktop/tests
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../../") + relative);
}

class SimulatorRun {
public:
    // Starts a new shop in `dataDir` on a free port and reads its start-up line.
    // `extra`: further options of the simulator (for example "--exit-after-events" "1").
    explicit SimulatorRun(const QString& dataDir, const QStringList& extra = {}) {
        _process = std::make_unique<QProcess>();
        _process->setProgram(storeSimulatorProgram());
        _process->setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"),
                                           dataDir, QStringLiteral("--reset"), QStringLiteral("--print-json")} +
                               extra);
        _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process->start();
        if (!_process->waitForStarted(10'000)) {
            throw std::runtime_error("the store simulator did not start: " + storeSimulatorProgram().toStdString());
        }
        while (!_process->canReadLine()) {
            if (!_process->waitForReadyRead(20'000)) {
                throw std::runtime_error("the store simulator printed nothing");
            }
        }
        _info = nlohmann::json::parse(_process->readLine().toStdString());
    }
    ~SimulatorRun() {
        if (_process && _process->state() != QProcess::NotRunning) {
            _process->terminate();
            if (!_process->waitForFinished(5'000)) {
                _process->kill();
                _process->waitForFinished(5'000);
            }
        }
    }
    SimulatorRun(const SimulatorRun&) = delete;
    SimulatorRun& operator=(const SimulatorRun&) = delete;

    QString url() const { return text("url"); }
    QString pin() const { return text("certificate_pin"); }
    QString pairingCode() const { return QString::fromStdString(_info.at("pairing_codes").at(0).get<std::string>()); }
    // The first demo employee: its identifier and password.
    QString username(std::size_t i = 0) const { return employee(i, "username"); }
    QString password(std::size_t i = 0) const { return employee(i, "password"); }
    QString displayName(std::size_t i = 0) const { return employee(i, "display_name"); }

    // "aa:bb cc…": the fingerprint as a person may copy it from the server's screen.
    QString spacedPin() const {
        const QString plain = pin();
        QString spaced;
        for (int i = 0; i < plain.size(); i += 2) {
            if (i > 0) {
                spaced += (i % 8 == 0) ? QStringLiteral(" : ") : QStringLiteral(":");
            }
            spaced += plain.mid(i, 2);
        }
        return spaced;
    }

private:
    QString text(const char* key) const { return QString::fromStdString(_info.at(key).get<std::string>()); }
    QString employee(std::size_t i, const char* key) const {
        return QString::fromStdString(_info.at("employees").at(i).at(key).get<std::string>());
    }

    std::unique_ptr<QProcess> _process;
    nlohmann::json _info;
};

} // namespace tlr::test

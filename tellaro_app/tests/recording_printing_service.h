#pragma once

// A printing service that records what it is asked and answers as told; `gate` holds the printer list
// until it is opened, so a test can act in the middle of a run.

#include "tellaro_app/base/printing/printing_service.h"

#include <QCoro/QCoroTimer>
#include <QTimer>
#include <vector>

namespace tlr::test {

// A closed gate holds the waiters until open() (its timer fires on the next turn of the event loop).
class PrintGate {
public:
    PrintGate() { _timer.setSingleShot(true); }
    // While closed the timer runs with a long interval, so that waiting on it lasts until open().
    void close() {
        _open = false;
        _timer.start(3'600'000);
    }
    void open() {
        _open = true;
        _timer.start(0);
    }
    bool isOpen() const { return _open; }
    QCoro::Task<> wait() {
        if (!_open) {
            co_await qCoro(_timer).waitForTimeout();
        }
    }

private:
    bool _open = true;
    QTimer _timer;
};

class RecordingPrintingService : public PrintingService {
public:
    struct Job {
        PrinterEntry printer;
        QByteArray pdf;
        QString jobName;
        PrintPageFormat format;
        bool dialog = false;
    };

    PrintCapabilities abilities{true, true};
    std::vector<PrinterEntry> list;
    bool answer = true;
    std::vector<Job> jobs;
    int listCalls = 0;
    PrintGate gate;

    void holdPrinterList() { gate.close(); }

    PrintCapabilities capabilities() const override { return abilities; }

    QCoro::Task<std::vector<PrinterEntry>> printers() override {
        ++listCalls;
        co_await gate.wait();
        co_return std::vector<PrinterEntry>(list); // a copy: QCoro moves from what it is given
    }

    QCoro::Task<bool> printDirect(PrinterEntry printer, QByteArray pdf, QString jobName,
                                  PrintPageFormat format) override {
        jobs.push_back({printer, pdf, jobName, format, false});
        co_return answer;
    }

    QCoro::Task<bool> printWithDialog(QByteArray pdf, QString jobName, PrintPageFormat format) override {
        jobs.push_back({{}, pdf, jobName, format, true});
        co_return answer;
    }
};

inline PrinterEntry printer(const QString& name, bool isDefault = false, bool available = true,
                            const QString& model = {}) {
    return PrinterEntry{QStringLiteral("ipp://localhost/printers/") + name, name, model, isDefault, available};
}

} // namespace tlr::test

#pragma once

// What the benchmarks read of a process while it works: its resident memory, and how late a 1 ms timer on the
// calling thread fires (the longest time that thread could not answer anything else).
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace tlr::bench {

// The resident memory of that process (this one by default), in MiB; 0 when it cannot be read.
inline double residentMiB(pid_t pid = 0) {
    long pages = 0;
    long resident = 0;
    const std::string path = pid == 0 ? std::string("/proc/self/statm") : "/proc/" + std::to_string(pid) + "/statm";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Of this process's resident memory, what maps files (the program, its libraries, its fonts), in MiB; 0 when it
// cannot be read.
inline double fileBackedMiB() {
    double mib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            long kib = 0;
            if (std::sscanf(line, "RssFile: %ld kB", &kib) == 1) {
                mib = static_cast<double>(kib) / 1024.0;
                break;
            }
        }
        std::fclose(f);
    }
    return mib;
}

class LatenessProbe {
public:
    LatenessProbe() {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(1);
        QObject::connect(&_timer, &QTimer::timeout, &_timer, [this]() {
            const qint64 now = _clock.nsecsElapsed();
            _worst = std::max(_worst, now - _last - 1'000'000);
            _last = now;
        });
        _clock.start();
        _last = _clock.nsecsElapsed();
        _timer.start();
    }
    double worstMillis() const { return static_cast<double>(_worst) / 1e6; }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
    qint64 _worst = 0;
};

} // namespace tlr::bench

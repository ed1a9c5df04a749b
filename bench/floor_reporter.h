#pragma once

// The console report of a benchmark run, plus each benchmark next to its floor: the cost of the bare operation
// under it (a sync of the disk, a hash of the same bytes, OpenSSL's own signature...), measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace tlr::bench {

class FloorReporter : public benchmark::ConsoleReporter {
public:
    // `floors` maps a benchmark's name to the name of its floor benchmark.
    explicit FloorReporter(std::initializer_list<std::pair<std::string, std::string>> floors)
        : benchmark::ConsoleReporter(OO_Tabular), _floors(floors) {}
    explicit FloorReporter(std::vector<std::pair<std::string, std::string>> floors)
        : benchmark::ConsoleReporter(OO_Tabular), _floors(std::move(floors)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.iterations > 0 && run.run_type == Run::RT_Iteration) {
                const double micros = run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
                _micros[run.run_name.function_name] = micros;
                // A benchmark run for several sizes is named with its argument too ("keystroke/1000").
                if (!run.run_name.args.empty()) {
                    _micros[run.run_name.function_name + "/" + run.run_name.args] = micros;
                }
            }
        }
    }

    void printFloors() const {
        std::printf("\n%-34s %14s   %-34s %14s %8s\n", "benchmark", "time", "floor", "floor time", "ratio");
        for (const auto& [name, floor] : _floors) {
            const auto b = _micros.find(name);
            const auto f = _micros.find(floor);
            if (b == _micros.end() || f == _micros.end() || f->second <= 0) {
                continue;
            }
            std::printf("%-34s %11.1f us   %-34s %11.1f us %7.2fx\n", name.c_str(), b->second, floor.c_str(), f->second,
                        b->second / f->second);
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> _floors;
    std::map<std::string, double> _micros;
};

} // namespace tlr::bench

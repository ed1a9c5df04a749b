#pragma once

// What every benchmark program's main() does around its own set-up: it takes its own flags (`--products=300`) out
// of the command line, lets the benchmark library read the rest before anything is set up (so that `--help` or a
// filter costs no shop), then runs what the command line chose and prints each benchmark beside its floor.
#include "bench_flags.h"
#include "floor_reporter.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tlr::bench {

// One run of the registered benchmarks. Made once the program's own flags are taken: the library reads its own
// flags then. The library's state is freed when the run goes out of scope.
class BenchmarkRun {
public:
    BenchmarkRun(int& argc, char** argv) { benchmark::Initialize(&argc, argv); }
    ~BenchmarkRun() { benchmark::Shutdown(); }
    BenchmarkRun(const BenchmarkRun&) = delete;
    BenchmarkRun& operator=(const BenchmarkRun&) = delete;

    // Runs what the command line chose and prints each benchmark of `floors` (a benchmark's name, its floor's name)
    // beside its floor. Returns how many benchmarks ran.
    std::size_t withFloors(std::vector<std::pair<std::string, std::string>> floors) {
        FloorReporter reporter(std::move(floors));
        const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.printFloors();
        return ran;
    }

    // The same with a reporter of the program's own, for figures read against several floors at once.
    std::size_t with(benchmark::BenchmarkReporter& reporter) { return benchmark::RunSpecifiedBenchmarks(&reporter); }

    // The same with the library's console report alone, for a program without floors.
    std::size_t plain() { return benchmark::RunSpecifiedBenchmarks(); }
};

} // namespace tlr::bench

#pragma once

// The floor the disk sets under anything made durable: one 4 KiB write made durable with fsync, per iteration, in a
// file of the folder to measure (removed afterwards).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tlr::bench {

struct NothingAlongside {
    void operator()() const {}
};

// Writes the block and syncs it once per iteration of the state, after `alongside` (what the floor holds besides,
// nothing by default). Skips the benchmark with an error when the file cannot be opened, written or synced.
template <class Alongside = NothingAlongside>
void runFsyncFloor(benchmark::State& state, const std::string& file, Alongside alongside = {}) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot open the floor file");
        return;
    }
    char block[4096];
    std::memset(block, 'x', sizeof block);
    for (auto _ : state) {
        alongside();
        if (::pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) || ::fsync(fd) != 0) {
            state.SkipWithError("write or fsync failed");
            break;
        }
    }
    ::close(fd);
    ::unlink(file.c_str());
}

} // namespace tlr::bench

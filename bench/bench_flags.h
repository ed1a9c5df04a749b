#pragma once

// A benchmark program's own flags (`--products=300`, `--time-reads`), each taken out of the command line as it is
// read, so that neither Qt nor the benchmark library sees it.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tlr::bench {

// The value of `--<name>=<value>` on the command line (the last one given wins), or nothing when the flag is absent.
inline std::optional<std::string> takeFlag(int& argc, char** argv, std::string_view name) {
    const std::string prefix = "--" + std::string(name) + "=";
    std::optional<std::string> value;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.substr(0, prefix.size()) == prefix) {
            value = std::string(argument.substr(prefix.size()));
        } else {
            argv[kept++] = argv[i];
        }
    }
    if (kept < argc) {
        argv[kept] = nullptr;
    }
    argc = kept;
    return value;
}

// A count given as `--<name>=N`, or `fallback` without one. What is not a number reads as 0, for the caller's range
// check to refuse.
inline int takeCount(int& argc, char** argv, std::string_view name, int fallback) {
    const std::optional<std::string> value = takeFlag(argc, argv, name);
    return value ? std::atoi(value->c_str()) : fallback;
}

// Whether the bare switch `--<name>` is given; taken out of argv likewise.
inline bool takeSwitch(int& argc, char** argv, std::string_view name) {
    const std::string flag = "--" + std::string(name);
    bool given = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == flag) {
            given = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    if (kept < argc) {
        argv[kept] = nullptr;
    }
    argc = kept;
    return given;
}

} // namespace tlr::bench

// One libFuzzer target; TLR_FUZZ_ENTRY names the entry point of fuzz_targets.h it drives.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tlr::fuzz::TLR_FUZZ_ENTRY(data, size);
}

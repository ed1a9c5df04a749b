// Replays the stored fuzzing corpus through the same entry points the libFuzzer targets drive, so every CI run
// (under the sanitizers) meets the inputs that once found something or reached a new path.

#include "fuzz_targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tlr::test {
namespace {

struct CorpusRow {
    const char* name;
    int (*entry)(const std::uint8_t*, std::size_t);
};

class FuzzCorpusTest : public ::testing::TestWithParam<CorpusRow> {};

TEST_P(FuzzCorpusTest, EveryStoredInputRunsClean) {
    const std::filesystem::path dir = std::filesystem::path(TLR_FUZZ_CORPUS_DIR) / GetParam().name;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(GetParam().entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
        ++inputs;
    }
    EXPECT_GE(inputs, 5U) << "the corpus of " << GetParam().name << " is nearly empty";
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzCorpusTest,
                         ::testing::Values(CorpusRow{"canonical_writer", fuzz::canonicalWriter},
                                           CorpusRow{"sale_event", fuzz::saleEvent},
                                           CorpusRow{"server_answers", fuzz::serverAnswers}),
                         [](const auto& r) { return std::string(r.param.name); });

} // namespace
} // namespace tlr::test

#pragma once

#include <memory>

namespace tlr {

// Where non-secret randomness comes from (the jitter added to the refresh back-off), so that tests can
// fix it. Secrets and identifiers use the cryptographic generator instead.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // A whole number from low to high, both included (low <= high).
    virtual int boundedInt(int low, int high) = 0;
};

class SystemRandomSource final : public RandomSource {
public:
    int boundedInt(int low, int high) override;

    static std::shared_ptr<RandomSource> shared();
};

} // namespace tlr

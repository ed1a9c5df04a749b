#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tlr {

// A quantity of goods in thousandths of a unit, 1 to 9 000 000 000 (nine million units).
class Quantity {
public:
    explicit Quantity(std::int64_t milli);

    // Text typed by the user: up to seven digits, optionally a point or comma and up to three decimals.
    static Quantity parse(std::string_view text);

    std::int64_t milli() const noexcept { return _milli; }

    // "2", "1.5", "0.125": always with a point, whatever the display language.
    std::string text() const;
    static std::string text(std::int64_t milli);

    friend bool operator==(const Quantity&, const Quantity&) = default;

private:
    std::int64_t _milli;
};

} // namespace tlr

#pragma once

#include <cstddef>
#include <cstdint>

// The fuzzing entry points. Each takes one input of any bytes and returns 0; a fault shows as a sanitizer
// report or an abort() on a broken property. libFuzzer drives them in the clang fuzz build, and the corpus
// replay test runs each stored input through the same function under the normal build's sanitizers.
namespace tlr::fuzz {

// parseJson, then the canonical writer: a value it writes reads back to the same value and writes the same
// text again.
int canonicalWriter(const std::uint8_t* data, std::size_t size);
// SaleEvent::fromJson and SignedLease::fromJson (with its verification) of the input; an envelope that is
// accepted keeps its hash through toJson and a second reading.
int saleEvent(const std::uint8_t* data, std::size_t size);
// What the register reads from server answers: an acknowledgement applied to a journal holding one pending
// event (rolled back each time), the bootstrap's business profile, document accounts, online orders, customer
// fields and image records.
int serverAnswers(const std::uint8_t* data, std::size_t size);

} // namespace tlr::fuzz

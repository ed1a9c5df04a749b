#pragma once

namespace tlr::test {

// The register's device identifier in every test that pairs a register or writes a journal: the journal
// fixture and the controller fixture bind the same one, so a test built on both sees one device.
inline constexpr const char* kDeviceId = "3f2a9c4e-8b1d-4e6f-9a2b-7c5d1e0f4a3b";

} // namespace tlr::test

#pragma once

#include <cstdint>
#include <string>

namespace tlr::test {

// A SQLite VFS over the platform's own that plays a disk with a volatile write cache. Registered as the
// default VFS of the test process; it passes everything through until armed. Armed, it remembers for every
// file what each write overwrote since that file's last sync, counts the syncs, and can cut the power at the
// n-th write: that write and every later one fail as an unplugged disk would. `powerCut()` then puts every
// file back as its last sync left it (unsynced writes undone, unsynced growth cut off, the shared-memory index
// gone), which is what the disk holds when the machine comes back.
class PowerCutVfs {
public:
    // Registers the shim as the default VFS (once per process).
    static void install();

    // Starts recording; `cutAtWrite` 0 never cuts by itself.
    static void arm(int cutAtWrite = 0);
    // True once the power is cut (by the n-th write or by powerCut()).
    static bool cut();
    // Syncs seen since arm().
    static std::int64_t syncs();
    static std::int64_t writes();
    // Cuts the power now: every later write, sync, truncation or deletion fails.
    static void pullPlug();
    // Cuts the power (if not yet), rolls every file back to its last synced state and disarms.
    static void powerCut();
};

} // namespace tlr::test

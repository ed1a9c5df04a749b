/*
 * Wraps the default SQLite VFS in a shim that, while armed, can undo whatever the files received
 * after their last successful sync. SQLite calls the shim's file methods; writes, truncations and
 * syncs first pass through one shared, mutex-guarded state that counts them and saves overwritten
 * bytes, and the real VFS then does the work. Once the cut flag is set, the armed hooks return I/O
 * errors instead. The expected order is install, arm, use the database, then powerCut, which
 * replays the saved bytes directly on the files and disarms.
 */
#include "power_cut_vfs.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tlr::test {

namespace {

// Bytes a write or truncation was about to destroy, with the offset they go back to.
struct Undo {
    sqlite3_int64 offset;
    std::vector<char> before;
};

// What the disk has durably for one file: its size at the last sync and what every later write overwrote.
struct FileState {
    sqlite3_int64 syncedSize = 0;
    std::vector<Undo> undo;
};

// One instance serves every open file. Records are keyed by path, so two handles on the same file
// share one undo list.
struct State {
    std::mutex mutex;
    bool armed = false;
    bool cut = false;
    int cutAt = 0;
    std::int64_t writes = 0;
    std::int64_t syncs = 0;
    std::map<std::string, FileState> files;
};

State& state() {
    static State s;
    return s;
}

// g_real is looked up before the shim is registered and then used for every forwarded VFS call.
// SQLite keeps pointers to g_vfs and g_methods, so both need static lifetime.
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

// SQLite allocates this as raw memory and sees only a sqlite3_file, so base must stay the first
// member for the casts to hold. No constructor or destructor runs, which is why path is a plain
// pointer that xOpen creates and xClose deletes.
struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;
    std::string* path; // null for files without a name (temporary files)
};

sqlite3_file* realOf(sqlite3_file* f) {
    return reinterpret_cast<ShimFile*>(f)->real;
}

sqlite3_int64 sizeOf(sqlite3_file* real) {
    sqlite3_int64 size = 0;
    real->pMethods->xFileSize(real, &size);
    return size;
}

// Called with the lock held: the file's state, created with its current size taken as durable.
FileState& fileState(ShimFile* f) {
    auto [it, added] = state().files.try_emplace(*f->path);
    if (added) {
        it->second.syncedSize = sizeOf(f->real);
    }
    return it->second;
}

// Saves what [offset, offset+n) holds now, before it is overwritten or cut off.
void remember(ShimFile* f, FileState& fs, sqlite3_int64 offset, sqlite3_int64 n) {
    // Only bytes that exist can be saved, so the range is clamped to the current size. In a
    // 4096-byte file, a write of 4096 bytes at 4096 gives end = 4096 and saves nothing: the final
    // truncation to the synced size removes such growth.
    const sqlite3_int64 size = sizeOf(f->real);
    const sqlite3_int64 end = std::min(offset + n, size);
    if (end <= offset) {
        return;
    }
    Undo u{offset, std::vector<char>(static_cast<std::size_t>(end - offset))};
    f->real->pMethods->xRead(f->real, u.before.data(), static_cast<int>(u.before.size()), offset);
    fs.undo.push_back(std::move(u));
}

int xClose(sqlite3_file* file) {
    auto* f = reinterpret_cast<ShimFile*>(file);
    const int rc = f->real->pMethods->xClose(f->real);
    delete f->path;
    f->path = nullptr;
    return rc;
}
int xRead(sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
    return realOf(f)->pMethods->xRead(realOf(f), p, n, o);
}
// The lock is held from the undo record through the real write, so no other write can slip between
// the saved bytes and the overwrite. Files without a name are neither counted nor failed.
int xWrite(sqlite3_file* file, const void* p, int n, sqlite3_int64 o) {
    auto* f = reinterpret_cast<ShimFile*>(file);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.armed && f->path != nullptr) {
        if (s.cut) {
            return SQLITE_IOERR_WRITE;
        }
        // The count is raised before the comparison, so with cutAt 3 two writes reach the file and
        // the third fails. It starts at 0, so cutAt 0 never matches.
        if (++s.writes == s.cutAt) {
            s.cut = true;
            return SQLITE_IOERR_WRITE;
        }
        remember(f, fileState(f), o, n);
    }
    return f->real->pMethods->xWrite(f->real, p, n, o);
}
int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
    auto* f = reinterpret_cast<ShimFile*>(file);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.armed && f->path != nullptr) {
        if (s.cut) {
            return SQLITE_IOERR_TRUNCATE;
        }
        // The tail about to vanish is saved: shrinking 8192 bytes to 4096 records 4096 bytes at
        // offset 4096. When the call extends the file the length is negative and remember()
        // returns at once.
        remember(f, fileState(f), size, sizeOf(f->real) - size);
    }
    return f->real->pMethods->xTruncate(f->real, size);
}
int xSync(sqlite3_file* file, int flags) {
    auto* f = reinterpret_cast<ShimFile*>(file);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.armed && f->path != nullptr) {
        if (s.cut) {
            return SQLITE_IOERR_FSYNC;
        }
        const int rc = f->real->pMethods->xSync(f->real, flags);
        // Only a successful sync makes the current content the new baseline; after a failed one
        // the undo list stays, so earlier writes can still be rolled back.
        if (rc == SQLITE_OK) {
            ++s.syncs;
            FileState& fs = fileState(f);
            fs.undo.clear();
            fs.syncedSize = sizeOf(f->real);
        }
        return rc;
    }
    return f->real->pMethods->xSync(f->real, flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int xLock(sqlite3_file* f, int l) {
    return realOf(f)->pMethods->xLock(realOf(f), l);
}
int xUnlock(sqlite3_file* f, int l) {
    return realOf(f)->pMethods->xUnlock(realOf(f), l);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
    return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
    return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int xSectorSize(sqlite3_file* f) {
    return realOf(f)->pMethods->xSectorSize(realOf(f));
}
int xDeviceCharacteristics(sqlite3_file* f) {
    return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
// Shared-memory calls are forwarded without being counted or recorded, so the undo lists know
// nothing of the wal-index.
int xShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
    return realOf(f)->pMethods->xShmMap(realOf(f), pg, sz, extend, p);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) {
    realOf(f)->pMethods->xShmBarrier(realOf(f));
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
    return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag);
}
int xFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
    return realOf(f)->pMethods->xFetch(realOf(f), o, n, p);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
    return realOf(f)->pMethods->xUnfetch(realOf(f), o, p);
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* f = reinterpret_cast<ShimFile*>(file);
    // The real VFS's file object lies directly behind the ShimFile in the same allocation;
    // install() enlarges szOsFile to make room for it.
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->path = nullptr;
    f->base.pMethods = nullptr;
    const int rc = g_real->xOpen(g_real, name, f->real, flags, outFlags);
    // SQLite calls xClose whenever pMethods is set, even after a failed open. The shim therefore
    // publishes its methods exactly when the real file has some, so the real file gets closed and
    // path is freed.
    if (f->real->pMethods == nullptr) {
        return rc;
    }
    if (name != nullptr) {
        f->path = new std::string(name);
    }
    f->base.pMethods = &g_methods;
    return rc;
}
int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
    {
        std::lock_guard lock(state().mutex);
        if (state().armed && state().cut) {
            return SQLITE_IOERR_DELETE;
        }
        // A deletion counts as durable at once: the record goes, and a new file under the same
        // name starts with a fresh one.
        state().files.erase(name);
    }
    return g_real->xDelete(g_real, name, syncDir);
}
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_real->xAccess(g_real, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real->xFullPathname(g_real, name, n, out);
}

} // namespace

void PowerCutVfs::install() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_real = sqlite3_vfs_find(nullptr);
        if (g_real == nullptr) {
            throw std::runtime_error("no default SQLite VFS");
        }
        // Copying keeps the entries that are not replaced below, such as randomness, sleep and
        // time, working as in the real VFS.
        g_vfs = *g_real;
        g_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
        g_vfs.zName = "tlr_power_cut";
        g_vfs.pNext = nullptr;
        g_vfs.xOpen = xOpen;
        g_vfs.xDelete = xDelete;
        g_vfs.xAccess = xAccess;
        g_vfs.xFullPathname = xFullPathname;
        // The unix VFS keeps its own system-call table behind these; the shim does not need them.
        g_vfs.xSetSystemCall = nullptr;
        g_vfs.xGetSystemCall = nullptr;
        g_vfs.xNextSystemCall = nullptr;
        // Version 3 of the method table tells SQLite that the shared-memory and the fetch entries
        // are present.
        g_methods = sqlite3_io_methods{3,
                                       xClose,
                                       xRead,
                                       xWrite,
                                       xTruncate,
                                       xSync,
                                       xFileSize,
                                       xLock,
                                       xUnlock,
                                       xCheckReservedLock,
                                       xFileControl,
                                       xSectorSize,
                                       xDeviceCharacteristics,
                                       xShmMap,
                                       xShmLock,
                                       xShmBarrier,
                                       xShmUnmap,
                                       xFetch,
                                       xUnfetch};
        // The 1 makes the shim the default, so databases opened without naming a VFS go through
        // it. If this throws, call_once does not count the call as done and a later install()
        // tries again.
        if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) {
            throw std::runtime_error("cannot register the power-cut VFS");
        }
    });
}

// Dropping old records means each file's baseline is taken afresh, from its size when it is first
// written, truncated or synced after this call.
void PowerCutVfs::arm(int cutAtWrite) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.armed = true;
    s.cut = false;
    s.cutAt = cutAtWrite;
    s.writes = 0;
    s.syncs = 0;
    s.files.clear();
}

bool PowerCutVfs::cut() {
    std::lock_guard lock(state().mutex);
    return state().cut;
}

std::int64_t PowerCutVfs::syncs() {
    std::lock_guard lock(state().mutex);
    return state().syncs;
}

std::int64_t PowerCutVfs::writes() {
    std::lock_guard lock(state().mutex);
    return state().writes;
}

// Only raises the flag and keeps the undo records, so connections can be closed while their last
// writes fail. It acts only while armed, since the hooks test that first.
void PowerCutVfs::pullPlug() {
    std::lock_guard lock(state().mutex);
    state().cut = true;
}

// Connections should be closed before this call: it ends disarmed, and a handle still open would
// then write straight to the restored file.
void PowerCutVfs::powerCut() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.cut = true;
    for (auto& [path, fs] : s.files) {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) {
            continue;
        }
        // Newest first, so the oldest bytes win. If synced AA was overwritten by BB and then CC,
        // the list holds AA, BB; replaying BB and then AA ends at AA.
        for (auto it = fs.undo.rbegin(); it != fs.undo.rend(); ++it) {
            if (::pwrite(fd, it->before.data(), it->before.size(), it->offset) !=
                static_cast<ssize_t>(it->before.size())) {
                ::close(fd);
                throw std::runtime_error("power cut: cannot restore " + path);
            }
        }
        // Runs after the replay, which may have written past the current end to bring back a
        // truncated tail; this then sets the exact synced length.
        if (::ftruncate(fd, fs.syncedSize) != 0) {
            ::close(fd);
            throw std::runtime_error("power cut: cannot truncate " + path);
        }
        ::close(fd);
        // The wal-index lives in shared memory: rebuilt from the log by the next opening.
        if (path.size() > 4 && path.compare(path.size() - 4, 4, "-wal") == 0) {
            ::unlink((path.substr(0, path.size() - 4) + "-shm").c_str());
        }
    }
    s.files.clear();
    s.armed = false;
    s.cut = false;
}

} // namespace tlr::test

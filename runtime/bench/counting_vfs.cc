/*
 * Wraps the process's default SQLite VFS so that each open file carries a small header (a pointer
 * to its counters and a set of dirty blocks) followed by the wrapped VFS's own file object. Every
 * method forwards to the wrapped one; Write, Sync, Close and Delete first update the counters for
 * the file's base name. Install fills g_real, which every forwarder reads, and g_counting gates
 * all counting. All files with the same base name share one counter entry.
 */
#include "runtime/bench/counting_vfs.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace kelva::bench {
namespace {

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
bool g_counting = true;
// Entries are only ever added or reset, never erased, so the FileCounts pointers kept in open
// files stay valid for the whole process.
std::map<std::string, FileCounts>* g_counts = new std::map<std::string, FileCounts>();

std::string BaseName(const char* path) {
  // All nameless files share this one key.
  if (path == nullptr) return "(temporary)";
  const char* slash = std::strrchr(path, '/');
  // "/dev/shm/x/log.db-journal" gives "log.db-journal"; a path with no slash is returned whole.
  return slash ? slash + 1 : path;
}

// Our file: the counters' key, then the default VFS's file right behind it.
struct File {
  // Must stay first, so the sqlite3_file pointer SQLite passes in can be cast straight to File.
  sqlite3_file base;
  FileCounts* counts;
  std::set<int64_t>* dirty;  // blocks written since the last sync
  // The wrapped file lives in the bytes just past this header, which Install reserves by adding
  // sizeof(File) to szOsFile.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
File* Cast(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* Real(sqlite3_file* f) { return Cast(f)->real(); }

// Dirty blocks go to the device at the latest when the file is closed.
void Flush(File* file) {
  // Runs even while counting is paused, so blocks dirtied before a pause are dropped rather than
  // counted later. Example: writes touching blocks 0, 1 and 1 again leave {0, 1}, which adds 8192
  // bytes.
  if (g_counting) file->counts->block_bytes += static_cast<int64_t>(file->dirty->size()) * kFsBlock;
  file->dirty->clear();
}

int Close(sqlite3_file* f) {
  Flush(Cast(f));
  // Only files whose open succeeded get kMethods, so a dirty set always exists here.
  delete Cast(f)->dirty;
  return Real(f)->pMethods->xClose(Real(f));
}
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return Real(f)->pMethods->xRead(Real(f), buf, n, off);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (g_counting) {
    Cast(f)->counts->bytes += n;
    ++Cast(f)->counts->writes;
    // Example: off 4000, n 200 touches blocks 0 through 4199 / 4096 = 1, so {0, 1}.
    for (int64_t b = off / kFsBlock; b <= (off + n - 1) / kFsBlock; ++b) Cast(f)->dirty->insert(b);
  }
  return Real(f)->pMethods->xWrite(Real(f), buf, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) {
  if (g_counting) ++Cast(f)->counts->syncs;
  // Flushes before the real sync, whether or not counting is on.
  Flush(Cast(f));
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), off, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), off, p);
}

// Positional initialiser: the order must match the fields of sqlite3_io_methods.
const sqlite3_io_methods kMethods = {
    3,           Close,    Read,     Write,      Truncate,   Sync,     FileSize,
    Lock,        Unlock,   CheckReservedLock,    FileControl, SectorSize, DeviceCharacteristics,
    ShmMap,      ShmLock,  ShmBarrier, ShmUnmap, Fetch,      Unfetch,
};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = Cast(f);
  // Cleared first so that, if the wrapped open leaves no methods, SQLite sees none here either and
  // never calls Close.
  file->base.pMethods = nullptr;
  // Creates the map entry even when the open then fails.
  file->counts = &(*g_counts)[BaseName(name)];
  const int rc = g_real->xOpen(g_real, name, file->real(), flags, out_flags);
  // Follows the wrapped file's methods rather than rc, so our Close runs exactly when the wrapped
  // file needs closing; the dirty set is allocated on the same condition that Close relies on.
  if (file->real()->pMethods != nullptr) {
    file->base.pMethods = &kMethods;
    file->dirty = new std::set<int64_t>();
  }
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (g_counting) ++(*g_counts)[BaseName(name)].deletes;
  return g_real->xDelete(g_real, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void DlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace

void CountingVfs::Install() {
  // A second call does nothing.
  if (g_real != nullptr) return;
  g_real = sqlite3_vfs_find(nullptr);
  // Version 2 is needed because xCurrentTimeInt64 is forwarded.
  if (g_real == nullptr || g_real->iVersion < 2) {
    std::fprintf(stderr, "counting vfs: no default VFS to wrap\n");
    std::exit(2);
  }
  // Zeroes every field not set below.
  g_vfs = sqlite3_vfs{};
  g_vfs.iVersion = 2;
  // Example: if the wrapped file needs 120 bytes, SQLite allocates sizeof(File) + 120 per open
  // file.
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = "kelva-counting";
  g_vfs.xOpen = Open;
  g_vfs.xDelete = Delete;
  g_vfs.xAccess = Access;
  g_vfs.xFullPathname = FullPathname;
  g_vfs.xDlOpen = DlOpen;
  g_vfs.xDlError = DlError;
  g_vfs.xDlSym = DlSym;
  g_vfs.xDlClose = DlClose;
  g_vfs.xRandomness = Randomness;
  g_vfs.xSleep = Sleep;
  g_vfs.xCurrentTime = CurrentTime;
  g_vfs.xGetLastError = GetLastError;
  g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  // Registered as the default, so connections that name no VFS use it.
  sqlite3_vfs_register(&g_vfs, 1);
}

void CountingVfs::set_counting(bool on) { g_counting = on; }
const std::map<std::string, FileCounts>& CountingVfs::counts() { return *g_counts; }
void CountingVfs::Reset() {
  // Values are zeroed but keys are kept, so open files' counter pointers remain valid.
  for (auto& [name, c] : *g_counts) c = FileCounts{};
}

}  // namespace kelva::bench

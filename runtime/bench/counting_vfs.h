// A SQLite VFS for the benchmarks that passes every call to the default VFS
// and counts what reaches the files: bytes written, syncs and journal
// deletions (one per committed transaction in the rollback journal mode),
// per database file and its journal. Installed as the default VFS, so the
// runtime's own connections (which name no VFS) go through it unchanged.
//
// Beside the bytes SQLite writes it counts what a file system with 4 KiB
// blocks sends to the device: every block a write touched, once per sync
// (the page cache writes whole blocks; writes to one block between two syncs
// go out together). Scattered small writes cost a block each.
//
// Counting can be paused (the benchmark's own set-up and queries are not
// the runtime's writes). Not thread-safe: the benchmarks run the cycle on
// one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kelva::bench {

struct FileCounts {
  int64_t bytes = 0;
  int64_t writes = 0;
  int64_t syncs = 0;
  int64_t deletes = 0;  // journals deleted: committed transactions
  int64_t block_bytes = 0;  // 4 KiB blocks synced, in bytes
};

inline constexpr int64_t kFsBlock = 4096;

class CountingVfs {
 public:
  // Registers the VFS as the default; call before any connection opens.
  static void Install();
  static void set_counting(bool on);
  // Counts by the file's base name ("log.db", "log.db-journal", ...).
  static const std::map<std::string, FileCounts>& counts();
  static void Reset();
};

}  // namespace kelva::bench

// File access on a controller over SFTP, on the SSH connection of a Client.
//
// FileSession is the interface code above this layer works against (the
// update engine, the configuration jobs, the probe); Sftp is the real one.
// Tests of that code may fake FileSession.
//
// Errors: an SFTP status from the server is reported with an SftpStatus
// payload (Code 2 = no such file, 3 = permission denied, 4 = failure, which
// is also what an exclusive create of an existing file returns). Use
// FileMissing to test for a missing file.
//
// Lifetime and threading: an Sftp must be destroyed (or Close()d) before the
// Client it was opened on, and is used by one thread at a time (the same
// thread rule as its Client). Readers and Writers must not outlive their
// session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/remote/client.h"

namespace kelva::remote {

// The payload of an error the SFTP server reported.
struct SftpStatus {
  int Code = 0;  // SSH_FX_*: 2 no such file, 3 permission denied, 4 failure, ...
};

// What stat/lstat/list report for one file. Mode is POSIX st_mode (type bits
// and permission bits).
struct FileInfo {
  std::string Name;  // base name (for Stat: the last element of the path)
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t MTime = 0;  // seconds since the epoch
  bool IsDir() const { return (Mode & 0170000) == 0040000; }
  bool IsRegular() const { return (Mode & 0170000) == 0100000; }
  bool IsSymlink() const { return (Mode & 0170000) == 0120000; }
  uint32_t Perm() const { return Mode & 07777; }
};

// Streaming read of one remote file. Read returns the bytes read (0 at end
// of file) or an error.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual base::Expected<size_t> Read(char* buf, size_t n) = 0;
};

// Streaming write of one remote file; data is sent in chunks of at most
// 32 KiB whatever the size passed. Close reports the server's answer to the
// close; destroying an unclosed writer closes it, ignoring errors.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual base::Error Write(std::string_view data) = 0;
  virtual base::Error Close() = 0;
};

// A callback of Walk: return an error to stop the walk with it, SkipDir() on
// a directory to not descend into it, or success.
using WalkFunc = std::function<base::Error(const std::string& path, const FileInfo& info)>;
// The error value a WalkFunc returns to skip a directory's contents.
base::Error SkipDir();

class FileSession {
 public:
  virtual ~FileSession() = default;
  virtual base::Expected<FileInfo> Stat(const std::string& path) = 0;   // follows links
  virtual base::Expected<FileInfo> Lstat(const std::string& path) = 0;  // does not
  virtual base::Expected<std::string> ReadLink(const std::string& path) = 0;
  virtual base::Expected<std::unique_ptr<FileReader>> Open(const std::string& path) = 0;
  // Write-only, created with `mode` if missing, truncated if present.
  virtual base::Expected<std::unique_ptr<FileWriter>> Create(const std::string& path,
                                                             uint32_t mode) = 0;
  // O_CREAT|O_EXCL: fails (status 4) when anything exists at the path; never
  // follows a symbolic link.
  virtual base::Expected<std::unique_ptr<FileWriter>> CreateExclusive(const std::string& path,
                                                                      uint32_t mode) = 0;
  virtual base::Error Chmod(const std::string& path, uint32_t mode) = 0;
  // Creates the directory and missing parents; an existing directory is fine.
  virtual base::Error MkdirAll(const std::string& path, uint32_t mode) = 0;
  virtual base::Error Remove(const std::string& path) = 0;     // a file or symbolic link
  virtual base::Error RemoveDir(const std::string& path) = 0;  // an empty directory
  // Fails when `to` exists (SFTP version 3 semantics of the server).
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  // The entries of a directory in the server's order, without "." and "..".
  virtual base::Expected<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
  // Visits root and, depth first in name order, everything below it, with
  // lstat information (links are reported, never followed). Paths are
  // root + "/" + relative names. An error reading a directory is passed to
  // no callback and ends the walk with that error.
  virtual base::Error Walk(const std::string& root, const WalkFunc& fn);
};

class Sftp : public FileSession {
 public:
  struct Impl;
  explicit Sftp(std::unique_ptr<Impl> impl);
  ~Sftp() override;  // closes the session
  Sftp(const Sftp&) = delete;
  Sftp& operator=(const Sftp&) = delete;

  base::Expected<FileInfo> Stat(const std::string& path) override;
  base::Expected<FileInfo> Lstat(const std::string& path) override;
  base::Expected<std::string> ReadLink(const std::string& path) override;
  base::Expected<std::unique_ptr<FileReader>> Open(const std::string& path) override;
  base::Expected<std::unique_ptr<FileWriter>> Create(const std::string& path,
                                                     uint32_t mode) override;
  base::Expected<std::unique_ptr<FileWriter>> CreateExclusive(const std::string& path,
                                                              uint32_t mode) override;
  base::Error Chmod(const std::string& path, uint32_t mode) override;
  base::Error MkdirAll(const std::string& path, uint32_t mode) override;
  base::Error Remove(const std::string& path) override;
  base::Error RemoveDir(const std::string& path) override;
  base::Error Rename(const std::string& from, const std::string& to) override;
  base::Expected<std::vector<FileInfo>> ReadDir(const std::string& path) override;

  // Ends the session early; later calls fail. Idempotent.
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens an SFTP session on the client. Callers report a failure as
// "Could not open a file session." with the error's text as detail.
base::Expected<std::unique_ptr<Sftp>> OpenSftp(Client& c);

// Reads at most `limit` bytes of the file (the rest is ignored, no error).
base::Expected<std::string> readLimited(FileSession& fs, const std::string& path, size_t limit);

// True when the error means "does not exist": an SFTP status 2, or a local
// error whose payload is std::error_code ENOENT. False for success.
bool FileMissing(const base::Error& err);

}  // namespace kelva::remote

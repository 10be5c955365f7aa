/*
 * Implements FileSession over a libssh SFTP session that runs on the SSH session of a Client.
 * OpenSftp builds an Impl that holds both handles and starts the subsystem. Each Sftp method first
 * checks that the session is not closed, clears the stored status, makes one libssh call and, on
 * failure, lets Impl::Fail choose between the server's status and a connection error. SftpReader
 * and SftpWriter keep a raw pointer to that same Impl, so it must outlive them. Walk, readLimited
 * and FileMissing use only the FileSession interface and error payloads, so they also work with
 * any other FileSession.
 */
#include "internal/remote/sftp.h"

#include <fcntl.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <system_error>

#include "internal/base/format.h"
#include "internal/remote/client_impl.h"

namespace kelva::remote {
namespace {

constexpr size_t kWriteChunk = 32 * 1024;  // one sftp_write above ~256 KiB kills the channel

// Empty payload type that marks the error from SkipDir; Walk recognises it with As<SkipDirTag>(),
// so the message text plays no part in the check.
struct SkipDirTag {};

// Maps an SSH_FX_* status to the short text used in error messages; any code not listed here,
// SSH_FX_OK included, reads "unknown status".
const char* StatusText(int code) {
  switch (code) {
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE: return "no such file";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FAILURE: return "failure";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_NO_CONNECTION: return "no connection";
    case SSH_FX_CONNECTION_LOST: return "connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
    default: return "unknown status";
  }
}

// The permissions field can arrive without the POSIX file-type bits; in that case the type is
// taken from the attribute's type field and OR-ed in, so IsDir and the other tests still work.
// Example: permissions 0755 with type DIRECTORY gives Mode 040755. Any other type is left with no
// type bits.
FileInfo InfoFrom(sftp_attributes a, std::string name) {
  FileInfo info;
  info.Name = std::move(name);
  info.Size = int64_t(a->size);
  info.Mode = a->permissions;
  if ((info.Mode & 0170000) == 0) {
    switch (a->type) {
      case SSH_FILEXFER_TYPE_REGULAR: info.Mode |= 0100000; break;
      case SSH_FILEXFER_TYPE_DIRECTORY: info.Mode |= 0040000; break;
      case SSH_FILEXFER_TYPE_SYMLINK: info.Mode |= 0120000; break;
      default: break;
    }
  }
  // The 64-bit mtime is used when it is non-zero, otherwise the 32-bit field.
  info.MTime = a->mtime64 ? int64_t(a->mtime64) : int64_t(a->mtime);
  return info;
}

// Last path element, ignoring trailing slashes: "/a/b//" gives "b" and "b" gives "b", while an
// empty path or one made only of slashes gives "/".
std::string BaseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// Lexical parent, ignoring trailing slashes: "/a/b/" gives "/a", "/a" gives "/", "a" gives ".",
// and "" or "/" gives "/". Inner repeated slashes are kept, so "/a//b" gives "/a/".
std::string Parent(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Holds the Client's SSH session, which it borrows, and the SFTP session, which it owns; the
// destructor frees only the SFTP session, and the SSH session stays with the Client.
struct Sftp::Impl {
  ssh_session session = nullptr;
  sftp_session sftp = nullptr;
  ~Impl() {
    if (sftp) sftp_free(sftp);
  }
  // sftp_get_error keeps the last status the server sent, whatever failed
  // after it: a link that dropped after an earlier "no such file" would read
  // as a missing file. Every call clears it first (the session struct is
  // public in libssh 0.10), so a status is this call's answer.
  void Clear() const {
    if (sftp) sftp->errnum = SSH_FX_OK;
  }
  // The error of the last failed call: the server's status when it sent one
  // on a session that is still up, else the connection's error.
  base::Error Fail(const std::string& op, const std::string& path) const {
    std::string prefix = op + " " + base::BlankControls(path) + ": ";
    // The session counts as up only when the SSH link is connected and the SFTP channel is open
    // and has not reached EOF; if it is not up, any stored status could be stale, so the SSH
    // session's error is reported as a lost connection instead.
    const bool up = sftp && ssh_is_connected(session) && sftp->channel && ssh_channel_is_open(sftp->channel) &&
                    !ssh_channel_is_eof(sftp->channel);
    if (!up) return base::Error(prefix + "sftp: connection lost: " + SessionError(session));
    int code = sftp_get_error(sftp);
    if (code != SSH_FX_OK) {
      return base::Error::With(prefix + "sftp: " + StatusText(code) + " (status " + std::to_string(code) + ")",
                               SftpStatus{code});
    }
    // The session is up but the server sent no status, so the failure came from libssh itself.
    // This error has no SftpStatus payload, and FileMissing returns false for it.
    return base::Error(prefix + "sftp: " + SessionError(session));
  }
  // Error returned for calls made after Close(); it has no SftpStatus payload.
  base::Error Closed(const std::string& op, const std::string& path) const {
    return base::Error(op + " " + path + ": sftp: the file session is closed");
  }
};

namespace {

// Reads sequentially through one open handle. Each Read clears the status first, so a failure is
// judged by that read alone, and a return of 0 from the server is passed on as end of file.
class SftpReader : public FileReader {
 public:
  SftpReader(const Sftp::Impl* s, sftp_file f, std::string path) : s_(s), f_(f), path_(std::move(path)) {}
  // A reader has no Close of its own; the handle is closed here and the result is ignored.
  ~SftpReader() override { sftp_close(f_); }
  base::Expected<size_t> Read(char* buf, size_t n) override {
    s_->Clear();
    ssize_t got = sftp_read(f_, buf, n);
    if (got < 0) return s_->Fail("read", path_);
    return size_t(got);
  }

 private:
  const Sftp::Impl* s_;
  sftp_file f_;
  std::string path_;
};

// f_ is set to null by Close, so later Writes fail, a second Close returns success, and the
// destructor does nothing.
class SftpWriter : public FileWriter {
 public:
  SftpWriter(const Sftp::Impl* s, sftp_file f, std::string path) : s_(s), f_(f), path_(std::move(path)) {}
  ~SftpWriter() override {
    if (f_) sftp_close(f_);
  }
  base::Error Write(std::string_view data) override {
    if (!f_) return base::Error("write " + path_ + ": file already closed");
    // Sends at most kWriteChunk bytes per call and advances by the count the server accepted, so a
    // 100 KiB write goes out as calls of 32, 32, 32 and 4 KiB.
    while (!data.empty()) {
      size_t n = std::min(data.size(), kWriteChunk);
      s_->Clear();
      ssize_t put = sftp_write(f_, data.data(), n);
      if (put < 0) return s_->Fail("write", path_);
      data.remove_prefix(size_t(put));
    }
    return {};
  }
  base::Error Close() override {
    if (!f_) return {};
    s_->Clear();
    int rc = sftp_close(f_);
    f_ = nullptr;
    if (rc != SSH_OK) return s_->Fail("close", path_);
    return {};
  }

 private:
  const Sftp::Impl* s_;
  sftp_file f_;
  std::string path_;
};

}  // namespace

base::Error SkipDir() { return base::Error::With("skip this directory", SkipDirTag{}); }

Sftp::Sftp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sftp::~Sftp() = default;

// Frees the SFTP session and sets the pointer to null; every method checks that pointer and
// returns Closed, and a second call does nothing.
void Sftp::Close() {
  if (impl_->sftp) {
    sftp_free(impl_->sftp);
    impl_->sftp = nullptr;
  }
}

// Borrows the client's SSH session, so the Client must outlive the result. On a failed init, the
// Impl is destroyed on return, which frees the half-started SFTP session; the server status is
// added to the message only when it is non-zero.
base::Expected<std::unique_ptr<Sftp>> OpenSftp(Client& c) {
  auto impl = std::make_unique<Sftp::Impl>();
  impl->session = c.impl().session;
  impl->sftp = sftp_new(impl->session);
  if (!impl->sftp) return base::Error("sftp: open channel: " + SessionError(impl->session));
  if (sftp_init(impl->sftp) != SSH_OK) {
    int code = sftp_get_error(impl->sftp);
    return base::Error("sftp: start session: " + SessionError(impl->session) +
                       (code ? std::string(" (") + StatusText(code) + ")" : ""));
  }
  return std::make_unique<Sftp>(std::move(impl));
}

base::Expected<FileInfo> Sftp::Stat(const std::string& path) {
  if (!impl_->sftp) return impl_->Closed("stat", path);
  impl_->Clear();
  sftp_attributes a = sftp_stat(impl_->sftp, path.c_str());
  if (!a) return impl_->Fail("stat", path);
  // The name comes from the requested path, not from the server, so Stat("/etc/") names the entry
  // "etc".
  FileInfo info = InfoFrom(a, BaseName(path));
  sftp_attributes_free(a);
  return info;
}

base::Expected<FileInfo> Sftp::Lstat(const std::string& path) {
  if (!impl_->sftp) return impl_->Closed("lstat", path);
  impl_->Clear();
  sftp_attributes a = sftp_lstat(impl_->sftp, path.c_str());
  if (!a) return impl_->Fail("lstat", path);
  FileInfo info = InfoFrom(a, BaseName(path));
  sftp_attributes_free(a);
  return info;
}

base::Expected<std::string> Sftp::ReadLink(const std::string& path) {
  if (!impl_->sftp) return impl_->Closed("readlink", path);
  impl_->Clear();
  // The returned C string belongs to the caller; it is copied and then freed.
  char* target = sftp_readlink(impl_->sftp, path.c_str());
  if (!target) return impl_->Fail("readlink", path);
  std::string out(target);
  ssh_string_free_char(target);
  return out;
}

base::Expected<std::unique_ptr<FileReader>> Sftp::Open(const std::string& path) {
  if (!impl_->sftp) return impl_->Closed("open", path);
  impl_->Clear();
  sftp_file f = sftp_open(impl_->sftp, path.c_str(), O_RDONLY, 0);
  if (!f) return impl_->Fail("open", path);
  return std::unique_ptr<FileReader>(new SftpReader(impl_.get(), f, path));
}

base::Expected<std::unique_ptr<FileWriter>> Sftp::Create(const std::string& path, uint32_t mode) {
  if (!impl_->sftp) return impl_->Closed("create", path);
  impl_->Clear();
  sftp_file f = sftp_open(impl_->sftp, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode_t(mode));
  if (!f) return impl_->Fail("create", path);
  return std::unique_ptr<FileWriter>(new SftpWriter(impl_.get(), f, path));
}

base::Expected<std::unique_ptr<FileWriter>> Sftp::CreateExclusive(const std::string& path, uint32_t mode) {
  if (!impl_->sftp) return impl_->Closed("create", path);
  impl_->Clear();
  // O_EXCL makes the open fail when the path already exists, instead of truncating it as Create
  // does.
  sftp_file f = sftp_open(impl_->sftp, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode_t(mode));
  if (!f) return impl_->Fail("create", path);
  return std::unique_ptr<FileWriter>(new SftpWriter(impl_.get(), f, path));
}

base::Error Sftp::Chmod(const std::string& path, uint32_t mode) {
  if (!impl_->sftp) return impl_->Closed("chmod", path);
  impl_->Clear();
  if (sftp_chmod(impl_->sftp, path.c_str(), mode_t(mode)) != 0) return impl_->Fail("chmod", path);
  return {};
}

// Works from the target upward: an existing directory ends the recursion, and a missing one first
// creates its parent and then itself. Example: with only /a present, MkdirAll("/a/b/c") finds
// /a/b/c and /a/b missing and /a present, then makes /a/b and /a/b/c. Any Stat error other than a
// missing file is returned unchanged.
base::Error Sftp::MkdirAll(const std::string& path, uint32_t mode) {
  if (!impl_->sftp) return impl_->Closed("mkdir", path);
  // Stat follows links, so a link that points to a directory counts as an existing directory.
  auto st = Stat(path);
  if (st) {
    if (st->IsDir()) return {};
    return base::Error::With("mkdir " + path + ": not a directory", SftpStatus{SSH_FX_FAILURE});
  }
  if (!FileMissing(st.error())) return st.error();
  std::string parent = Parent(path);
  // The recursion stops at "/" and ".", which this call never creates, and at a path that is its
  // own parent.
  if (parent != path && parent != "/" && parent != ".") {
    if (base::Error err = MkdirAll(parent, mode)) return err;
  }
  impl_->Clear();
  if (sftp_mkdir(impl_->sftp, path.c_str(), mode_t(mode)) != 0) {
    // The mkdir error is captured before Lstat runs, because Lstat clears and replaces the stored
    // status.
    base::Error err = impl_->Fail("mkdir", path);
    auto again = Lstat(path);  // made meanwhile by someone else
    if (again && again->IsDir()) return {};
    return err;
  }
  return {};
}

base::Error Sftp::Remove(const std::string& path) {
  if (!impl_->sftp) return impl_->Closed("remove", path);
  impl_->Clear();
  if (sftp_unlink(impl_->sftp, path.c_str()) != 0) return impl_->Fail("remove", path);
  return {};
}

base::Error Sftp::RemoveDir(const std::string& path) {
  if (!impl_->sftp) return impl_->Closed("rmdir", path);
  impl_->Clear();
  if (sftp_rmdir(impl_->sftp, path.c_str()) != 0) return impl_->Fail("rmdir", path);
  return {};
}

base::Error Sftp::Rename(const std::string& from, const std::string& to) {
  if (!impl_->sftp) return impl_->Closed("rename", from);
  impl_->Clear();
  if (sftp_rename(impl_->sftp, from.c_str(), to.c_str()) != 0) return impl_->Fail("rename", from + " to " + to);
  return {};
}

// A null entry means the end of the listing only when sftp_dir_eof says so; otherwise the error is
// kept. The directory handle is closed on both paths before returning.
base::Expected<std::vector<FileInfo>> Sftp::ReadDir(const std::string& path) {
  if (!impl_->sftp) return impl_->Closed("readdir", path);
  impl_->Clear();
  sftp_dir dir = sftp_opendir(impl_->sftp, path.c_str());
  if (!dir) return impl_->Fail("opendir", path);
  std::vector<FileInfo> out;
  base::Error err;
  while (true) {
    impl_->Clear();
    sftp_attributes a = sftp_readdir(impl_->sftp, dir);
    if (!a) {
      if (!sftp_dir_eof(dir)) err = impl_->Fail("readdir", path);
      break;
    }
    std::string name = a->name ? a->name : "";
    // Entries with no name, and the "." and ".." entries, are dropped.
    if (name != "." && name != ".." && !name.empty()) out.push_back(InfoFrom(a, name));
    sftp_attributes_free(a);
  }
  sftp_closedir(dir);
  if (err) return err;
  return out;
}

// Root is read with Lstat and children come from ReadDir attributes, so links are reported and
// never followed.
base::Error FileSession::Walk(const std::string& root, const WalkFunc& fn) {
  auto info = Lstat(root);
  if (!info) return info.error();
  struct Frame {
    std::string path;
    FileInfo info;
  };
  // Depth first, in name order: a stack holding siblings in reverse.
  std::vector<Frame> stack{{root, *info}};
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    base::Error err = fn(f.path, f.info);
    if (err) {
      // SkipDir on a directory continues before ReadDir, so its contents are never pushed.
      if (err.As<SkipDirTag>()) {
        if (f.info.IsDir()) continue;
        // SkipDir on a file skips the rest of its directory, as in a
        // recursive walk; here that means dropping the queued siblings.
        while (!stack.empty() && Parent(stack.back().path) == Parent(f.path)) stack.pop_back();
        continue;
      }
      return err;
    }
    if (!f.info.IsDir()) continue;
    auto entries = ReadDir(f.path);
    if (!entries) return entries.error();
    // Sorting by descending name puts the smallest name on top of the stack, so siblings pop in
    // ascending order: entries b, a, c are pushed as c, b, a and visited as a, b, c.
    std::sort(entries->begin(), entries->end(),
              [](const FileInfo& a, const FileInfo& b) { return a.Name > b.Name; });
    // A separator is added only when the path does not already end in one, so root "/" gives
    // "/etc" and not "//etc".
    std::string prefix = f.path.empty() || f.path.back() == '/' ? f.path : f.path + "/";
    for (auto& e : *entries) stack.push_back({prefix + e.Name, std::move(e)});
  }
  return {};
}

// Each read asks for no more than the remaining budget, so the result never exceeds limit, and end
// of file stops the loop early. With limit 0 the file is still opened, but no read is made and an
// empty string is returned.
base::Expected<std::string> readLimited(FileSession& fs, const std::string& path, size_t limit) {
  auto reader = fs.Open(path);
  if (!reader) return reader.error();
  std::string out;
  char buf[32768];
  while (out.size() < limit) {
    auto n = (*reader)->Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Checks the SftpStatus payload first, then a std::error_code payload; an error with neither, such
// as a lost connection, is not a missing file.
bool FileMissing(const base::Error& err) {
  if (!err) return false;
  if (const auto* st = err.As<SftpStatus>()) return st->Code == SSH_FX_NO_SUCH_FILE;
  if (const auto* ec = err.As<std::error_code>()) return *ec == std::errc::no_such_file_or_directory;
  return false;
}

}  // namespace kelva::remote

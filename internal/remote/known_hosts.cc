/*
 * Keeps pinned SSH host keys in a known_hosts-style file of "address type base64" lines.
 * OpenKnownHosts creates the folder chain and the file with owner-only permissions. KnownHosts
 * serialises every access to the file under mu_. NewCheck snapshots and parses the file into a
 * HostKeyCheck, which judges a presented key against the revoked list and the keys pinned for its
 * address. algorithms, Known, Pin and Forget instead scan raw lines whose first field equals the
 * normalised address. Pin appends a line only when none exists yet, and Forget rewrites the whole
 * file through a temporary file and rename.
 */
#include "internal/remote/known_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/base/format.h"

namespace kelva::remote {
namespace {

// The errno value travels as a generic-category error_code, so callers can test the cause as well
// as read the text.
base::Error SysError(const std::string& op, const std::string& path, int err) {
  return base::Error::With(op + " " + path + ": " + std::strerror(err),
                           std::error_code(err, std::generic_category()));
}

base::Error FsError(const std::string& op, const std::filesystem::path& path, std::error_code ec) {
  return base::Error::With(op + " " + path.string() + ": " + ec.message(), ec);
}

// Reads the whole file in 16 KiB chunks and retries reads interrupted by signals; the descriptor
// is closed on every return after a successful open.
base::Expected<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

// write may accept fewer bytes than offered, so the written prefix is dropped and the loop
// repeats. On failure the descriptor stays open for the caller to close.
base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Host and port of "host:port", "[host]:port" or a bare host (port 22).
std::pair<std::string, int> SplitAddress(std::string_view address) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close != std::string_view::npos) {
      std::string host(address.substr(1, close - 1));
      std::string_view rest = address.substr(close + 1);
      if (rest.size() > 1 && rest[0] == ':' &&
          rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos && rest.size() <= 6) {
        return {host, std::stoi(std::string(rest.substr(1)))};
      }
      if (rest.empty()) return {host, 22};
    }
    // An unclosed bracket, or other text after ']', keeps the whole input as the host with port
    // 22.
    return {std::string(address), 22};
  }
  size_t colon = address.rfind(':');
  // Only text with exactly one colon is split, so a bare "fe80::1" stays whole with port 22.
  if (colon != std::string_view::npos && address.find(':') == colon) {
    std::string_view port = address.substr(colon + 1);
    // Up to five digits keep std::stoi within int range.
    if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos) {
      return {std::string(address.substr(0, colon)), std::stoi(std::string(port))};
    }
  }
  return {std::string(address), 22};
}

}  // namespace

std::string HostKeyChangedError::Message() const {
  return "ssh host key for " + Address + " changed: pinned " + Pinned + ", presented " + Presented;
}

// Port 22 is dropped, so "ctl", "ctl:22" and "[ctl]:22" all become "ctl", while "ctl:2222" becomes
// "[ctl]:2222".
std::string NormalizeAddress(std::string_view address) {
  auto [host, port] = SplitAddress(address);
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

// Revocation is checked first, so a revoked key is refused whether or not it is pinned. An address
// with no pinned lines is accepted. A match needs both type and blob to be equal to one of the
// pinned keys.
base::Error HostKeyCheck::Check(const std::string& address, const HostKey& presented) const {
  if (file_.Revoked(presented)) {
    return base::Error("ssh host key for " + address + " is revoked (" + presented.Fingerprint() + ")");
  }
  auto [host, port] = SplitAddress(address);
  auto pinned = file_.KeysFor(host, port);
  if (pinned.empty()) return {};
  for (const auto* line : pinned) {
    if (line->Key.Type == presented.Type && line->Key.Blob == presented.Blob) return {};
  }
  // When several keys are pinned, the message names only the first one's fingerprint.
  HostKeyChangedError changed{address, pinned.front()->Key.Fingerprint(), presented.Fingerprint()};
  std::string message = changed.Message();
  // The HostKeyChangedError payload lets ClassifyLogin's As<HostKeyChangedError>() pick out this
  // case as "host_key_changed".
  return base::Error::With(std::move(message), std::move(changed));
}

base::Expected<HostKeyCheck> KnownHosts::NewCheck() const {
  std::string text;
  {
    // The lock covers only the file read; parsing works on a private copy outside it.
    std::lock_guard lock(mu_);
    auto data = ReadAll(path_);
    if (!data) return data.error();
    text = std::move(*data);
  }
  auto file = KnownHostsFile::Parse(text);
  if (!file) return base::Error::Wrap(path_, file.error());
  return HostKeyCheck(std::move(*file));
}

// Callers must already hold mu_. A read failure yields an empty list, so an unreadable file
// answers as if nothing were pinned. Only lines of at least three fields count, and their second
// field is the key type.
std::vector<std::string> KnownHosts::typesLocked(const std::string& address) const {
  std::vector<std::string> types;
  auto data = ReadAll(path_);
  if (!data) return types;
  std::string normal = NormalizeAddress(address);
  size_t start = 0;
  const std::string& text = *data;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    std::vector<std::string> fields = base::Fields(line);
    if (fields.size() >= 3 && fields[0] == normal) types.push_back(fields[1]);
  }
  return types;
}

std::vector<std::string> KnownHosts::algorithms(const std::string& address) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const std::string& type : typesLocked(address)) {
    // One pinned ssh-rsa key is offered under both SHA-2 signature names first, then as ssh-rsa.
    // Dial joins this list in order for libssh's host key preference.
    if (type == "ssh-rsa") {
      out.insert(out.end(), {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"});
    } else {
      out.push_back(type);
    }
  }
  return out;
}

bool KnownHosts::Known(const std::string& address) const {
  std::lock_guard lock(mu_);
  return !typesLocked(address).empty();
}

base::Error KnownHosts::Pin(const std::string& address, const HostKey& key) const {
  std::lock_guard lock(mu_);
  // An address that is already pinned is left as it is, and success is returned; replacing its key
  // takes a Forget first.
  if (!typesLocked(address).empty()) return {};
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return SysError("open", path_, errno);
  std::string line;
  struct stat st {};
  // A file whose last byte is not a newline gets one prepended, so the new entry starts on its own
  // line. O_APPEND puts the write at the end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line = "\n";
  }
  line += NormalizeAddress(address) + " " + key.Type + " " + key.Base64() + "\n";
  base::Error err = WriteAll(fd, line, path_);
  // A close failure is reported only when the write itself succeeded.
  if (::close(fd) != 0 && !err) err = SysError("close", path_, errno);
  return err;
}

base::Error KnownHosts::Forget(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto data = ReadAll(path_);
  if (!data) return data.error();
  std::string normal = NormalizeAddress(address);
  std::string out;
  const std::string& text = *data;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    // A '\r' is dropped from each line, so the rewritten file has LF endings only. Every kept line
    // ends with '\n', including a last line that had none.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string> fields = base::Fields(line);
    // Every line for the address goes, whatever its field count; blank lines have no fields and
    // are kept.
    if (!fields.empty() && fields[0] == normal) continue;
    out.append(line);
    out.push_back('\n');
  }
  // Writing a temporary file, syncing it and renaming it over the original means readers see
  // either the old file or the new one whole.
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", tmp, errno);
  base::Error err = WriteAll(fd, out, tmp);
  if (!err && ::fsync(fd) != 0) err = SysError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = SysError("close", tmp, errno);
  if (err) return err;
  // An address with no lines still causes a full rewrite.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return SysError("rename", tmp, errno);
  return {};
}

base::Expected<std::shared_ptr<KnownHosts>> OpenKnownHosts(const std::string& path) {
  // std::filesystem splits the path on the platform's separators (a Windows
  // configuration folder comes with backslashes). Each missing folder is
  // created from the top down and made private before anything goes in.
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    fs::path part;
    for (const fs::path& component : dir) {
      part /= component;
      std::error_code ec;
      // Components that already exist keep whatever permissions they have.
      if (fs::exists(part, ec)) continue;
      // create_directory returns false without an error when the folder already exists, for
      // instance one made in the meantime.
      if (!fs::create_directory(part, ec) && ec) return FsError("mkdir", part, ec);
      fs::permissions(part, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) return FsError("chmod", part, ec);
    }
    std::error_code ec;
    // This catches a path component that exists but is not a folder.
    if (!fs::is_directory(dir, ec)) {
      return FsError("mkdir", dir, ec ? ec : std::make_error_code(std::errc::not_a_directory));
    }
  }
  // O_CREAT with mode 0600 creates an empty file only when it is missing; an existing file is
  // neither truncated nor given a new mode.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  ::close(fd);
  return std::make_shared<KnownHosts>(path);
}

}  // namespace kelva::remote

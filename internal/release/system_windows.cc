// The Windows side of the self-update's file and process layer. A running
// program file can be renamed but not deleted there, which is why the swap
// renames the old program away and its successor removes it.
#include <windows.h>
#include <bcrypt.h>

#include <cwctype>
#include <thread>

#include "internal/base/format.h"
#include "internal/release/system.h"

namespace kelva::release {

// Program files here end with .exe.
const char kProgramSuffix[] = ".exe";

namespace {

// Converts UTF-8 to UTF-16 in two passes: the first call measures and the second fills. Empty
// input returns early because a zero length counts as a failure for the API.
std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The reverse conversion, measured and filled the same way.
std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The default argument calls GetLastError, so this must be the first call after the failure. The
// system text has its trailing line break trimmed, and "error N" is used when no text exists.
base::Error LastError(const std::string& what, DWORD code = GetLastError()) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text != nullptr ? Narrow(text) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  return base::Error(what + ": " + std::string(base::TrimSpace(message)));
}

// 16 hex characters from 8 bytes of the system's preferred random generator.
std::string RandomPart() {
  unsigned char bytes[8] = {0};
  BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return base::Hex(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

// Owns the handle opened by CreateTemp. The destructor calls Close, which flushes before closing.
class WindowsFile : public WritableFile {
 public:
  WindowsFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WindowsFile() override { Close(); }
  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      // WriteFile takes a 32-bit count, so data goes out in chunks of at most 1 GiB; 3 GiB takes
      // three calls.
      DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
      DWORD written = 0;
      if (!WriteFile(h_, data.data(), chunk, &written, nullptr) || written == 0) return LastError("write " + path_);
      data.remove_prefix(written);
    }
    return {};
  }
  // Idempotent through INVALID_HANDLE_VALUE. FlushFileBuffers puts the data on disk before any
  // rename, and a flush error wins over a close error.
  base::Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    base::Error err;
    if (!FlushFileBuffers(h_)) err = LastError("flush " + path_);
    if (!CloseHandle(h_) && !err) err = LastError("close " + path_);
    h_ = INVALID_HANDLE_VALUE;
    return err;
  }
  const std::string& Path() const override { return path_; }

 private:
  HANDLE h_;
  std::string path_;
};

// Holds the process handle and closes it with the object; the process itself keeps running.
class WindowsChild : public Child {
 public:
  explicit WindowsChild(HANDLE process) : process_(process) {}
  ~WindowsChild() override { CloseHandle(process_); }
  std::optional<std::string> WaitEnded(std::chrono::milliseconds limit) override {
    // Anything but the process ending within the limit, including a failed wait, reads as still
    // running.
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return "exit status " + std::to_string(code);
  }

 private:
  HANDLE process_;
};

class WindowsSystem : public System {
 public:
  base::Expected<std::string> Executable() override {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A count equal to the buffer size means the path was cut off.
    if (n == 0 || n >= buf.size()) return LastError("cannot find the running program");
    buf.resize(n);
    // Links resolved, as the file really is.
    HANDLE h = CreateFileW(buf.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // If the file cannot be opened or resolved, the unresolved module path is returned instead of
    // an error.
    if (h == INVALID_HANDLE_VALUE) return Narrow(buf);
    std::wstring real(32768, L'\0');
    DWORD m = GetFinalPathNameByHandleW(h, real.data(), static_cast<DWORD>(real.size()), FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (m == 0 || m >= real.size()) return Narrow(buf);
    real.resize(m);
    if (real.starts_with(L"\\\\?\\UNC\\")) real = L"\\\\" + real.substr(8);
    else if (real.starts_with(L"\\\\?\\")) real = real.substr(4);
    return Narrow(real);
  }

  std::string TempDir() override {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    // The temporary path ends with a separator. The loop below strips it but keeps a drive root
    // such as "C:\", which is 3 characters.
    std::string dir = n > 0 ? Narrow(std::wstring_view(buf, n)) : std::string("C:\\Windows\\Temp\\");
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
  }

  base::Expected<std::vector<DirEntry>> List(const std::string& dir) override {
    WIN32_FIND_DATAW data;
    // FindFirstFileW takes a pattern, and "*" matches every entry.
    HANDLE h = FindFirstFileW(Wide(JoinPath(dir, "*")).c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return LastError("list " + dir);
    std::vector<DirEntry> out;
    do {
      std::string name = Narrow(data.cFileName);
      // continue inside a do-while jumps to the FindNextFileW condition, so the dot entries are
      // skipped without ending the loop.
      if (name == "." || name == "..") continue;
      const DWORD a = data.dwFileAttributes;
      // Reparse points count as not regular, matching the lstat view the header promises.
      bool regular = (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
      out.push_back({std::move(name), regular});
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return out;
  }

  bool Exists(const std::string& path) override {
    // Any attributes at all mean the path exists.
    return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  bool IsRegularFile(const std::string& path) override {
    DWORD a = GetFileAttributesW(Wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES &&
           (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
  }

  base::Error Remove(const std::string& path) override {
    if (!DeleteFileW(Wide(path).c_str())) return LastError("remove " + path);
    return {};
  }

  base::Error Rename(const std::string& from, const std::string& to) override {
    // MOVEFILE_REPLACE_EXISTING gives the replacing behaviour of POSIX rename.
    // MOVEFILE_WRITE_THROUGH makes the call return only after the move reaches the disk.
    if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return LastError("rename " + from + " to " + to);
    }
    return {};
  }

  base::Expected<std::unique_ptr<WritableFile>> CreateTemp(const std::string& dir, const std::string& prefix,
                                                           const std::string& suffix) override {
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::string path = JoinPath(dir, prefix + RandomPart() + suffix);
      // CREATE_NEW fails with ERROR_FILE_EXISTS on a taken name, and only that error leads to
      // another name, for up to 10 tries. Share mode 0 keeps others from opening the file while it
      // is being written.
      HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) return std::unique_ptr<WritableFile>(new WindowsFile(h, path));
      if (GetLastError() != ERROR_FILE_EXISTS) return LastError("create " + path);
    }
    return base::Error("create a temporary file in " + dir + ": every name tried exists");
  }

  base::Expected<std::string> ReadFile(const std::string& path, size_t limit) override {
    // Other readers and writers may keep the file open. A file of exactly `limit` bytes passes the
    // check below.
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError("read " + path);
    std::string out;
    char buf[8192];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
        base::Error err = LastError("read " + path);
        CloseHandle(h);
        return err;
      }
      if (n == 0) break;
      out.append(buf, n);
      if (out.size() > limit) {
        CloseHandle(h);
        return base::Error("read " + path + ": longer than " + std::to_string(limit) + " bytes");
      }
    }
    CloseHandle(h);
    return out;
  }

  // Nothing is done here because the system has no permission bits.
  base::Error SetMode(const std::string&, int) override { return {}; }

  base::Expected<std::unique_ptr<Child>> Start(const std::string& program) override {
    // The environment without the socket-passing convention.
    std::wstring env;
    if (wchar_t* block = GetEnvironmentStringsW()) {
      for (wchar_t* p = block; *p != 0; p += wcslen(p) + 1) {
        std::wstring_view kv(p);
        if (kv.starts_with(L"LISTEN_FDS=") || kv.starts_with(L"LISTEN_PID=") || kv.starts_with(L"LISTEN_FDNAMES=")) {
          continue;
        }
        env.append(kv);
        env.push_back(L'\0');
      }
      FreeEnvironmentStringsW(block);
    }
    env.push_back(L'\0');
    std::wstring exe = Wide(program);
    // CreateProcessW may write into the command line, so it is kept in a mutable string. The
    // quotes keep a path with spaces as one argument.
    std::wstring cmdline = L"\"" + exe + L"\"";
    std::wstring dir = Wide(DirOf(program));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Passing FALSE for inheritance passes no handles on. DETACHED_PROCESS gives the child no
    // console, and CREATE_NEW_PROCESS_GROUP gives it its own Ctrl handling.
    if (!CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, env.data(),
                        dir.c_str(), &si, &pi)) {
      return LastError("start " + program);
    }
    // Only the process handle is kept.
    CloseHandle(pi.hThread);
    return std::unique_ptr<Child>(new WindowsChild(pi.hProcess));
  }
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// One instance for the process, built on first use.
System& System::Real() {
  static WindowsSystem real;
  return real;
}

// A separator of either kind already at the end is kept; otherwise a backslash is added.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !IsSeparator(out.back())) out.push_back('\\');
  out += name;
  return out;
}

std::string DirOf(std::string_view path) {
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string_view::npos) return ".";
  // Example: "C:\x.exe" gives "C:\" rather than "C:", which would mean the drive's current folder,
  // and "C:\a\x.exe" gives "C:\a".
  if (sep == 2 && path.size() > 1 && path[1] == ':') return std::string(path.substr(0, 3));  // "C:\"
  return std::string(path.substr(0, sep));
}

// Trailing separators are not stripped here, so "C:\a\" gives an empty name.
std::string BaseOf(std::string_view path) {
  size_t sep = path.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

// Compares ordinally while ignoring case, with no locale rules.
bool SameName(std::string_view a, std::string_view b) {
  return CompareStringOrdinal(Wide(a).c_str(), -1, Wide(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace kelva::release

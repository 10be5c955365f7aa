// kelva-pkg: packs and inspects KELVA web packages, for the build and for
// support.
//
//   kelva-pkg inspect FILE    prints "<UI version> <files in the manifest>" and
//                             exits 0, or prints why the package is refused
//                             (on stderr) and exits 1
//   kelva-pkg build DIR OUT   packs the tree under DIR into OUT (written
//                             whole or not at all), prints what inspect
//                             prints; exits 1 if DIR cannot be packed
// Usage errors exit 2.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/archive/archive.h"
#include "tools/kelva-pkg/pack.h"

namespace {

namespace fs = std::filesystem;
using kelva::base::Error;
using kelva::base::Expected;

int Usage() {
  std::cerr << "usage: kelva-pkg inspect FILE\n       kelva-pkg build DIR OUT\n";
  return 2;
}

Expected<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Error(path + ": read error");
  return s.str();
}

// Writes beside `path` first and renames, so OUT is never half written.
Error WriteAll(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Error(tmp + ": " + std::strerror(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      fs::remove(tmp);
      return Error(tmp + ": write error");
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp);
    return Error(path + ": " + ec.message());
  }
  return Error();
}

int PrintInfo(const std::string& bytes) {
  auto info = kelva::archive::Inspect(bytes);
  if (!info) {
    std::cerr << info.error().message() << "\n";
    return 1;
  }
  std::cout << info->Version << " " << info->Files.size() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "inspect" && argc == 3) {
    auto bytes = ReadAll(argv[2]);
    if (!bytes) {
      std::cerr << "kelva-pkg: " << bytes.error().message() << "\n";
      return 1;
    }
    return PrintInfo(*bytes);
  }
  if (cmd == "build" && argc == 4) {
    auto bytes = kelva::pkg::PackDirectory(argv[2]);
    if (!bytes) {
      std::cerr << "kelva-pkg: " << bytes.error().message() << "\n";
      return 1;
    }
    if (Error e = WriteAll(argv[3], *bytes)) {
      std::cerr << "kelva-pkg: " << e.message() << "\n";
      return 1;
    }
    return PrintInfo(*bytes);
  }
  return Usage();
}

/*
 * Turns a host string and a login into the model::Device the controller list shows, and never
 * fails. Probe runs its steps in a fixed order: canonicalise the host, dial, open a file session,
 * check for the KELVA tree, pin the presented key, then read the UI version. A failure at any step
 * returns early as a Device built by Status, with a status word and messages. HasKELVA and
 * ReadUIVersion treat a missing file as an ordinary answer (false, or an empty version) and return
 * every other file error.
 */
#include "internal/remote/probe.h"

#include "internal/remote/host.h"
#include "internal/version/version.h"

namespace kelva::remote {
namespace {

// Root of the controller's web tree; HasKELVA checks it and both PHP files are read from it.
constexpr char kTree[] = "/var/www/KELVA";
// Byte caps passed to readLimited (256 KiB here, 64 KiB below), so a larger file yields only its
// first bytes up to the cap.
constexpr size_t kAboutLimit = 262144;
constexpr size_t kConfigLimit = 65536;

// Sets only Host, Status, Error and Detail; every other field keeps its default, so Version stays
// empty unless Probe fills it afterwards.
model::Device Status(const std::string& host, const char* status, std::string error, std::string detail) {
  model::Device d;
  d.Host = host;
  d.Status = status;
  d.Error = std::move(error);
  d.Detail = std::move(detail);
  return d;
}

}  // namespace

base::Expected<bool> HasKELVA(FileSession& fs) {
  auto info = fs.Stat(kTree);
  if (!info) {
    // A missing tree is a plain "not a controller" answer, not an error.
    if (FileMissing(info.error())) return false;
    return info.error();
  }
  return info->IsDir();
}

base::Expected<std::string> ReadUIVersion(FileSession& fs) {
  auto about = readLimited(fs, std::string(kTree) + "/AboutPage.php", kAboutLimit);
  if (!about) {
    // When AboutPage.php is missing, the result is an empty version and config.php is never
    // opened.
    if (FileMissing(about.error())) return std::string();
    return about.error();
  }
  std::string config;
  auto read = readLimited(fs, std::string(kTree) + "/config.php", kConfigLimit);
  if (read) {
    config = std::move(*read);
  } else if (!FileMissing(read.error())) {
    return read.error();
  }
  return version::FromPHP(config, *about);
}

model::Device Probe(const std::string& input, const Login& login) {
  auto host = CanonicalHost(input);
  if (!host) return Status("", "invalid", host.error().message(), "");

  auto conn = Dial(*host, login);
  if (!conn) {
    LoginStatus ls = ClassifyLogin(conn.error(), login.Password, login.HasPassword, login.HostKeys.get());
    return Status(*host, ls.Status.c_str(), ls.Text, ls.Detail);
  }
  // The file session is declared after the connection so it closes first.
  auto sftp = OpenSftp(*conn->client);
  if (!sftp) return Status(*host, "error", "Could not open a file session.", sftp.error().message());
  FileSession& fs = **sftp;

  auto kelva = HasKELVA(fs);
  if (!kelva) return Status(*host, "error", "Could not read the controller.", kelva.error().message());
  if (!*kelva) return Status(*host, "not_kelva", "Not a KELVA controller", "");

  // The key is pinned only after the host is recognised as a KELVA controller, so the key of any
  // other host is never stored.
  if (login.HostKeys && !conn->presented.empty()) {
    if (base::Error err = login.HostKeys->Pin(Address(*host), conn->presented)) {
      return Status(*host, "error", "Could not store the controller's SSH key.", err.message());
    }
  }
  auto version = ReadUIVersion(fs);
  // The controller is recognised at this point, so the status stays "kelva" and the read failure
  // goes in the error text.
  if (!version) return Status(*host, "kelva", "Could not read the installed version.", version.error().message());
  model::Device d = Status(*host, "kelva", "", "");
  d.Version = std::move(*version);
  return d;
}

}  // namespace kelva::remote

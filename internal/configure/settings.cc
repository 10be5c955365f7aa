/*
 * Reads a controller's identity, web-server and SSH settings over one SSH connection without
 * changing anything. Read runs the fixed command list through the command runner and turns each
 * answer into a field with small parsers. It then reads two links and the known files through the
 * file session. No failure stops it, so a record always comes back. ReadController wraps Read with
 * the sign-in, the file session and their failures.
 */
#include "internal/configure/settings.h"

#include <re2/re2.h>

#include <map>

#include "internal/base/format.h"
#include "internal/certs/certs.h"
#include "internal/tlsconf/settings.h"

namespace kelva::configure {
namespace {

// A failing command counts as empty output.
std::string Run(remote::CommandRunner& client, ReadCommand cmd) {
  // The error is dropped here, so a missing command, a timed-out one and one that printed nothing
  // all look alike to the parsers.
  base::Expected<std::string> out = client.OutputTimeout(std::string(kReadCommands[cmd]), kReadCommandLimit);
  return out ? *out : std::string();
}

// "enabled" or "disabled" exactly, else nothing.
std::string Word(const std::string& output) {
  std::string w = firstLine(output);
  // Compared after firstLine, so " disabled \n..." gives "disabled" but "Enabled" gives nothing.
  return w == "enabled" || w == "disabled" ? w : std::string();
}

std::string LighttpdVersion(const std::string& output) {
  RE2::Options bytes;
  // Latin-1 treats each byte as one character, so the pattern can run over answers that are not
  // valid UTF-8.
  bytes.set_encoding(RE2::Options::EncodingLatin1);
  // Three dotted numbers are required and may appear anywhere in the answer; "lighttpd/1.4" yields
  // nothing.
  static const RE2 re(R"(lighttpd/(\d+\.\d+\.\d+))", bytes);
  re2::StringPiece version;
  if (!RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), re, &version)) return "";
  return std::string(version.data(), version.size());
}

}  // namespace

std::string firstLine(std::string_view output) {
  // Trimming first skips leading blank lines, so "  \n\t plc-7 \r\n" gives "plc-7".
  std::string_view s = base::TrimSpace(output);
  s = s.substr(0, s.find('\n'));
  return std::string(base::TrimSpace(s));
}

model::ConfigStatus Read(remote::CommandRunner& client, remote::FileSession& files,
                         std::chrono::system_clock::time_point now) {
  model::ConfigStatus s;
  s.WebMode = "unknown";
  s.TLSProfile = "unknown";
  s.Layout = "unknown";

  s.Model = firstLine(Run(client, kModel));
  s.Firmware = firstLine(Run(client, kFirmware));
  s.Hostname = firstLine(Run(client, kHostname));
  s.Lighttpd = LighttpdVersion(Run(client, kLighttpd));
  s.SSH.State = Word(Run(client, kSSHState));
  s.SSH.RootAccess = Word(Run(client, kSSHRoot));
  s.SSH.PasswordLogin = Word(Run(client, kSSHPassword));
  tlsconf::OpenSSLVersion openssl = tlsconf::ParseOpenSSL(Run(client, kOpenSSL));
  s.OpenSSL = openssl.Version;
  s.TLS13Capable = openssl.TLS13Capable;
  // The controller's openssl prints the certificate alone, never the key.
  if (auto certs = certs::Certificates(Run(client, kCertificate))) {
    // Only the first certificate of the answer is summarized.
    s.Certificate = certs::Summarize(certs->front(), now);
  }

  if (base::Expected<std::string> mode = files.ReadLink("/etc/lighttpd/mode.conf")) {
    s.WebMode = tlsconf::ModeFromLink(*mode);
  }
  if (base::Expected<std::string> tls = files.ReadLink("/etc/lighttpd/tls.conf")) {
    s.TLSProfile = tlsconf::ProfileFromLink(*tls);
  }
  // A known file that cannot be read is left out of the map, and CheckLayout judges the incomplete
  // set.
  std::map<std::string, std::string> known;
  for (std::string_view name : tlsconf::kKnownFiles) {
    const std::string path = "/etc/lighttpd/" + std::string(name);
    if (base::Expected<std::string> bytes = remote::readLimited(files, path, kKnownFileLimit)) {
      known[std::string(name)] = std::move(*bytes);
    }
  }
  tlsconf::Layout layout = tlsconf::CheckLayout(known);
  s.Layout = layout.Word;
  s.Changed = std::move(layout.Changed);
  return s;
}

ControllerRead ReadController(const std::string& host, const remote::Login& login,
                              std::chrono::system_clock::time_point now) {
  ControllerRead r;
  base::Expected<remote::Connection> conn = remote::Dial(host, login);
  if (!conn) {
    // ClassifyLogin is given the password and the host keys so it can tell a rejected password
    // from other connection failures.
    remote::LoginStatus st = remote::ClassifyLogin(conn.error(), login.Password, login.HasPassword,
                                                   login.HostKeys.get());
    r.loginStatus = st.Status;
    r.status.Error = st.Text;
    r.status.Detail = st.Detail;
    return r;
  }
  base::Expected<std::unique_ptr<remote::Sftp>> files = remote::OpenSftp(*conn->client);
  if (!files) {
    r.status.Error = "Could not open a file session.";
    r.status.Detail = files.error().message();
    return r;
  }
  r.status = Read(*conn->client, **files, now);
  (*files)->Close();  // the file session before its connection
  return r;
}

}  // namespace kelva::configure

// The 3DES probes. Debian's OpenSSL implements no 3DES suite at all, so an
// OpenSSL-only check would report a server that accepts 3DES as refusing it.
#include <gnutls/gnutls.h>
#include <poll.h>
#include <unistd.h>

#include "internal/tlsconf/probe.h"
#include "internal/tlsconf/wait.h"

namespace kelva::tlsconf {

Outcome ProbeGnuTLS3DES(const base::Context& outer, const Target& t, const std::vector<std::string>& kx) {
  Outcome out;
  // With no key-exchange word the priority string would enable none, so the probe counts as
  // refused without connecting.
  if (kx.empty()) return out;
  base::Context ctx = outer.WithTimeout(kHandshakeLimit);
  // With kx {"RSA"} the string ends "-KX-ALL:+RSA:%COMPAT": only 3DES-CBC with a SHA1 MAC over TLS
  // 1.0-1.2 is offered.
  std::string priority =
      "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0:-CIPHER-ALL:+3DES-CBC:-MAC-ALL:+SHA1:-KX-ALL";
  for (const auto& k : kx) priority += ":+" + k;
  priority += ":%COMPAT";

  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&cred) != GNUTLS_E_SUCCESS) return out;
  gnutls_session_t session = nullptr;
  if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS) != GNUTLS_E_SUCCESS) {
    gnutls_certificate_free_credentials(cred);
    return out;
  }
  const char* errPos = nullptr;
  bool ready = gnutls_priority_set_direct(session, priority.c_str(), &errPos) == GNUTLS_E_SUCCESS &&
               gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred) == GNUTLS_E_SUCCESS;
  if (ready && !t.serverName.empty()) {
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, t.serverName.data(), t.serverName.size());
  }
  // No connection is tried when the priority or credentials could not be set; the probe then reads
  // as refused.
  base::Expected<int> fd = ready ? ConnectTCP(ctx, t, kConnectLimit) : base::Error("no session");
  if (fd) {
    gnutls_transport_set_int(session, *fd);
    while (true) {
      int rc = gnutls_handshake(session);
      if (rc == GNUTLS_E_SUCCESS) {
        out.accepted = true;
        const char* name = gnutls_ciphersuite_get(session);
        out.suite = name ? name : "";
        gnutls_bye(session, GNUTLS_SHUT_WR);  // one close_notify, not waited for
        break;
      }
      // Only AGAIN and INTERRUPTED are retried; any fatal error or alert leaves accepted false.
      if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) break;
      // A direction of 1 means GnuTLS was blocked writing, so the wait is for POLLOUT.
      short events = gnutls_record_get_direction(session) == 1 ? POLLOUT : POLLIN;
      if (!WaitFd(ctx, *fd, events, ctx.Deadline())) break;
    }
    ::close(*fd);
  }
  gnutls_deinit(session);
  // The session is freed before the credentials it was given.
  gnutls_certificate_free_credentials(cred);
  return out;
}

}  // namespace kelva::tlsconf

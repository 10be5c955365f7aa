#include "internal/tlsconf/scan.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "internal/certs/certs.h"
#include "internal/remote/host.h"
#include "internal/tlsconf/probe.h"

namespace kelva::tlsconf {
namespace {

struct HostPort {
  std::string host, port;
};

HostPort Split(const std::string& address) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close != std::string::npos) {
      std::string rest = address.substr(close + 1);
      return {address.substr(1, close - 1), rest.starts_with(":") ? rest.substr(1) : ""};
    }
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {address, ""};
  return {address.substr(0, colon), address.substr(colon + 1)};
}

bool IsLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The addresses of the host, IP literals without a lookup. A name whose
// labels are all numbers is no address here: the resolver would read it as
// one (127.1) that was never checked.
std::vector<Target> Resolve(const HostPort& hp) {
  std::vector<Target> out;
  if (hp.port.empty() || hp.port.find_first_not_of("0123456789") != std::string::npos) return out;
  const bool literal = IsLiteral(hp.host);
  if (!literal && remote::AllNumericName(hp.host)) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (literal ? AI_NUMERICHOST : 0);
  addrinfo* list = nullptr;
  if (::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &list) != 0) return out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Target t;
    std::memcpy(&t.addr, ai->ai_addr, ai->ai_addrlen);
    t.len = ai->ai_addrlen;
    if (!literal) t.serverName = hp.host;
    out.push_back(t);
  }
  ::freeaddrinfo(list);
  return out;
}

std::vector<std::string> FamilySuites(bool (*member)(const std::string&)) {
  std::vector<std::string> out;
  for (const Suite& s : OpenSSLPool()) {
    if (member(s.iana)) out.push_back(s.openssl);
  }
  return out;
}

bool IsCBC(const std::string& iana) { return iana.find("_CBC_") != std::string::npos; }
bool IsRSAKex(const std::string& iana) { return iana.starts_with("TLS_RSA_"); }

model::ProtocolResult Result(std::string name, const Outcome& o) {
  return {std::move(name), o.accepted, o.accepted ? o.suite : ""};
}

}  // namespace

model::TLSReport Scan(const base::Context& ctx, const std::string& address,
                      std::chrono::system_clock::time_point now) {
  model::TLSReport r;
  const HostPort hp = Split(address);
  r.Host = hp.host;

  // The pre-check: the first address that takes a TCP connection is the one
  // every probe uses.
  std::optional<Target> target;
  for (const Target& t : Resolve(hp)) {
    if (ctx.Done()) break;
    base::Expected<int> fd = ConnectTCP(ctx.WithTimeout(kConnectLimit), t, kConnectLimit);
    if (fd) {
      ::close(*fd);
      target = t;
      break;
    }
  }
  if (!target) {
    r.Error = ctx.Done() ? kCutShort : kNoHTTPS;
    return r;
  }

  std::vector<std::string> pool;
  for (const Suite& s : OpenSSLPool()) pool.push_back(s.openssl);
  constexpr std::pair<const char*, int> kVersions[] = {
      {"TLS 1.0", TLS1_VERSION}, {"TLS 1.1", TLS1_1_VERSION}, {"TLS 1.2", TLS1_2_VERSION}, {"TLS 1.3", TLS1_3_VERSION}};
  for (const auto& [name, version] : kVersions) {
    Outcome o;
    if (!ctx.Done()) o = ProbeOpenSSL(ctx, *target, version, version, pool, !r.Certificate);
    if (o.accepted && !r.Certificate && !o.certDER.empty()) {
      if (base::Expected<certs::Certificate> c = certs::ParseDER(o.certDER)) {
        r.Certificate = certs::Summarize(*c, now);
      }
    }
    r.Protocols.push_back(Result(name, o));
  }

  // The 3DES suites with every key exchange; asked at most once and shared
  // by the CBC fallback and the 3DES family, which offer exactly these.
  std::optional<Outcome> des;
  auto allDES = [&]() -> const Outcome& {
    if (!des) des = ctx.Done() ? Outcome{} : ProbeGnuTLS3DES(ctx, *target, {"RSA", "ECDHE-RSA", "ECDHE-ECDSA"});
    return *des;
  };
  auto family = [&](bool (*member)(const std::string&)) {
    std::vector<std::string> suites = FamilySuites(member);
    if (ctx.Done() || suites.empty()) return Outcome{};
    return ProbeOpenSSL(ctx, *target, TLS1_VERSION, TLS1_2_VERSION, suites, false);
  };

  Outcome cbc = family(IsCBC);
  if (!cbc.accepted) cbc = allDES();
  r.Weak.push_back(Result("CBC cipher suites", cbc));

  Outcome rsa = family(IsRSAKex);
  if (!rsa.accepted) {
    // Only the RSA key exchange's 3DES suites count here.
    if (des && (!des->accepted || IsRSAKex(des->suite))) {
      rsa = *des;
    } else if (!ctx.Done()) {
      rsa = ProbeGnuTLS3DES(ctx, *target, {"RSA"});
    }
  }
  r.Weak.push_back(Result("RSA key exchange", rsa));

  r.Weak.push_back(Result("3DES", allDES()));
  // A probe that the context ended may read as refused: say so instead.
  if (ctx.Done()) r.Error = kCutShort;
  return r;
}

}  // namespace kelva::tlsconf

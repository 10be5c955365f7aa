/*
 * Turns the PC's interface addresses into the private IPv4 networks that discovery sweeps, and
 * lists their hosts. LocalPrefixes copies getifaddrs entries into InterfaceAddress records.
 * PrefixesFrom keeps the up, non-loopback entries whose address is private IPv4, narrows any
 * network wider than /24 to the /24 holding the address, and drops repeated CIDRs. Hosts expands
 * one network into the addresses to probe, and the remaining functions format addresses and build
 * scan status values.
 */
#include "internal/discover/prefix.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <set>

namespace kelva::discover {
namespace {

// Big-endian: the first of the four bytes is the most significant.
uint32_t FromBytes(std::span<const uint8_t> b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// The IPv4 address of a 4-byte or IPv4-mapped 16-byte address.
std::optional<uint32_t> ToIPv4(std::span<const uint8_t> addr) {
  if (addr.size() == 4) return FromBytes(addr);
  if (addr.size() != 16) return std::nullopt;
  // An IPv4-mapped address is ten zero bytes, then two 0xff bytes, then the four IPv4 bytes.
  for (int i = 0; i < 10; ++i) {
    if (addr[i] != 0) return std::nullopt;
  }
  if (addr[10] != 0xff || addr[11] != 0xff) return std::nullopt;
  return FromBytes(addr.subspan(12));
}

bool IsPrivate(uint32_t a) {
  const uint32_t b0 = a >> 24, b1 = (a >> 16) & 0xff;
  return b0 == 10 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168);
}

// Zero is special-cased because shifting a 32-bit value by 32 is undefined. For example, n = 24
// gives 0xffffff00.
uint32_t MaskOfLength(int n) { return n == 0 ? 0 : ~uint32_t{0} << (32 - n); }

}  // namespace

int MaskLength(uint32_t mask) {
  for (int n = 0; n <= 32; ++n) {
    if (MaskOfLength(n) == mask) return n;
  }
  return -1;
}

std::string FormatIPv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

std::optional<Network> ScanPrefix(std::span<const uint8_t> addr, std::span<const uint8_t> mask) {
  auto ip = ToIPv4(addr);
  if (!ip || !IsPrivate(*ip) || mask.size() != 4) return std::nullopt;
  int n = MaskLength(FromBytes(mask));
  if (n < 0) return std::nullopt;
  if (n < 24) n = 24;
  const uint32_t m = MaskOfLength(n);
  return Network{*ip & m, m};
}

std::vector<Prefix> PrefixesFrom(const std::vector<InterfaceAddress>& addrs) {
  std::vector<Prefix> out;
  std::set<std::string> seen;
  for (const auto& a : addrs) {
    if (!a.Up || a.Loopback || a.Mask.empty()) continue;
    auto net = ScanPrefix(a.Addr, a.Mask);
    if (!net) continue;
    std::string cidr = FormatIPv4(net->Net) + "/" + std::to_string(MaskLength(net->Mask));
    // A second interface on the same network is dropped; the network stays with the first
    // interface in list order.
    if (!seen.insert(cidr).second) continue;
    // ScanPrefix already converted this address, so the optional holds a value.
    out.push_back(Prefix{a.Interface, cidr, net->Net, net->Mask, *ToIPv4(a.Addr)});
  }
  return out;
}

std::vector<Prefix> LocalPrefixes() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> addrs;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
    InterfaceAddress a;
    a.Interface = i->ifa_name ? i->ifa_name : "";
    a.Up = (i->ifa_flags & IFF_UP) != 0;
    a.Loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* msk = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      const auto* q = reinterpret_cast<const uint8_t*>(&msk->sin_addr);
      a.Addr.assign(p, p + 4);
      a.Mask.assign(q, q + 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto* msk = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin6_addr);
      const auto* q = reinterpret_cast<const uint8_t*>(&msk->sin6_addr);
      a.Addr.assign(p, p + 16);
      a.Mask.assign(q, q + 16);
    } else {
      continue;
    }
    addrs.push_back(std::move(a));
  }
  // The list is freed only after the bytes were copied, since the entries point into it.
  freeifaddrs(list);
  return PrefixesFrom(addrs);
}

std::string Describe(const std::vector<Prefix>& prefixes) {
  std::string out;
  for (const auto& p : prefixes) {
    if (!out.empty()) out += ", ";
    out += p.CIDR;
  }
  return out;
}

std::vector<model::Subnet> Subnets(const std::vector<Prefix>& prefixes) {
  std::vector<model::Subnet> out;
  for (const auto& p : prefixes) out.push_back({p.Interface, p.CIDR});
  return out;
}

std::vector<uint32_t> Hosts(uint32_t net, uint32_t mask, uint32_t self) {
  const int n = MaskLength(mask);
  if (n < 24) return {};
  const uint32_t count = uint32_t{1} << (32 - n);
  uint32_t first = net, last = net + count - 1;
  if (count >= 4) {
    ++first;
    --last;
  }
  std::vector<uint32_t> out;
  for (uint64_t a = first; a <= last; ++a) {
    if (a != self) out.push_back(static_cast<uint32_t>(a));
  }
  return out;
}

model::DiscoveryStatus NoPrivateNetworkStatus() { return {false, false, "Not on a private network"}; }

model::DiscoveryStatus StartStatus(const std::vector<Prefix>& prefixes) {
  return {true, true, "Scanning " + Describe(prefixes)};
}

model::DiscoveryStatus EndStatus() { return {false, true, ""}; }

}  // namespace kelva::discover

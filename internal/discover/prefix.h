// Which local networks the updater scans for controllers, and which addresses
// of each network it sweeps.
//
// Addresses are IPv4 in host byte order (uint32_t). Everything here except
// LocalPrefixes is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/model/model.h"

namespace kelva::discover {

// One local network to scan.
struct Prefix {
  std::string Interface;  // interface it was found on
  std::string CIDR;       // the clipped network, such as "192.168.1.0/24"
  uint32_t Net = 0;       // network address after clipping
  uint32_t Mask = 0;      // mask after clipping
  uint32_t Self = 0;      // this PC's own address on the network
  bool operator==(const Prefix&) const = default;
};

// One address of one interface, as the system lists them.
struct InterfaceAddress {
  std::string Interface;
  bool Up = false;
  bool Loopback = false;
  std::vector<uint8_t> Addr;  // 4 bytes (IPv4) or 16 (IPv6, possibly IPv4-mapped)
  std::vector<uint8_t> Mask;  // same family's mask bytes; empty when there is none
};

// A clipped network: address masked with a mask of length 24..32.
struct Network {
  uint32_t Net = 0;
  uint32_t Mask = 0;
  bool operator==(const Network&) const = default;
};

// The network to scan for an interface address with the given mask, or
// nullopt when it does not qualify (not IPv4, not private, mask not a
// contiguous 32-bit mask). Masks shorter than /24 are raised to /24.
std::optional<Network> ScanPrefix(std::span<const uint8_t> addr, std::span<const uint8_t> mask);

// The qualifying prefixes of the listed addresses, first interface winning
// for a repeated CIDR. Addresses of interfaces that are down or loopback are
// skipped.
std::vector<Prefix> PrefixesFrom(const std::vector<InterfaceAddress>& addrs);

// PrefixesFrom over the PC's interfaces (getifaddrs). An error listing them
// gives an empty list.
std::vector<Prefix> LocalPrefixes();

// The CIDRs of the prefixes joined by ", ".
std::string Describe(const std::vector<Prefix>& prefixes);

// The public form of the prefixes.
std::vector<model::Subnet> Subnets(const std::vector<Prefix>& prefixes);

// The addresses to sweep, ascending: every address of a /31 or /32, else all
// but the network and broadcast address; never `self`. Empty for a mask that
// is not contiguous or shorter than /24.
std::vector<uint32_t> Hosts(uint32_t net, uint32_t mask, uint32_t self);

// Prefix length of a contiguous mask, or -1.
int MaskLength(uint32_t mask);

// Dotted-decimal text of an address.
std::string FormatIPv4(uint32_t addr);

// The three statuses a scan sends on "discovery:status".
model::DiscoveryStatus NoPrivateNetworkStatus();
model::DiscoveryStatus StartStatus(const std::vector<Prefix>& prefixes);
model::DiscoveryStatus EndStatus();

}  // namespace kelva::discover

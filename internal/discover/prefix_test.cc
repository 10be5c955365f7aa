/*
 * Tests the prefix helpers with hand-built byte vectors and host-order addresses. ScanPrefix is
 * checked row by row for its qualifying and clipping rules. Hosts is checked for the sweep lists
 * of /24, /30, /31 and /32 networks and for rejected masks. PrefixesFrom is checked for its
 * filtering and first-interface rule, with Describe and the three status constructors checked on
 * its result. The helpers give the 4-byte, IPv4-mapped 16-byte and uint32_t forms of one dotted
 * address, so expectations read as the addresses themselves.
 */
#include "internal/discover/prefix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelva::discover {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<uint8_t> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
// The IPv4-mapped IPv6 form: ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
std::vector<uint8_t> Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
// Packs a dotted address in host byte order with the first octet highest, as prefix.h expects;
// Ip(10, 1, 2, 0) is 0x0A010200.
uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

TEST(ScanPrefix, QualifiesPrivateIPv4AndClipsToSlash24) {
  struct Case {
    const char* name;
    std::vector<uint8_t> addr, mask;
    std::optional<Network> want;
  };
  const std::vector<Case> cases = {
      {"/16 clipped to the PC's /24", V4(10, 1, 2, 3), V4(255, 255, 0, 0), Network{Ip(10, 1, 2, 0), Ip(255, 255, 255, 0)}},
      {"/0 clipped", V4(192, 168, 7, 9), V4(0, 0, 0, 0), Network{Ip(192, 168, 7, 0), Ip(255, 255, 255, 0)}},
      {"/24 kept", V4(192, 168, 1, 10), V4(255, 255, 255, 0), Network{Ip(192, 168, 1, 0), Ip(255, 255, 255, 0)}},
      {"/30 kept", V4(10, 0, 0, 6), V4(255, 255, 255, 252), Network{Ip(10, 0, 0, 4), Ip(255, 255, 255, 252)}},
      {"/32 kept", V4(10, 0, 0, 6), V4(255, 255, 255, 255), Network{Ip(10, 0, 0, 6), Ip(255, 255, 255, 255)}},
      {"172.16 is private", V4(172, 16, 0, 1), V4(255, 255, 255, 0), Network{Ip(172, 16, 0, 0), Ip(255, 255, 255, 0)}},
      {"172.31 is private", V4(172, 31, 9, 1), V4(255, 255, 255, 0), Network{Ip(172, 31, 9, 0), Ip(255, 255, 255, 0)}},
      {"IPv4-mapped", Mapped(10, 9, 8, 7), V4(255, 255, 255, 0), Network{Ip(10, 9, 8, 0), Ip(255, 255, 255, 0)}},
      {"172.15 is public", V4(172, 15, 0, 1), V4(255, 255, 255, 0), std::nullopt},
      {"172.32 is public", V4(172, 32, 0, 1), V4(255, 255, 255, 0), std::nullopt},
      {"public", V4(8, 8, 8, 8), V4(255, 255, 255, 0), std::nullopt},
      {"link-local", V4(169, 254, 3, 4), V4(255, 255, 0, 0), std::nullopt},
      {"192.169 is public", V4(192, 169, 1, 1), V4(255, 255, 255, 0), std::nullopt},
      {"non-contiguous mask", V4(10, 0, 0, 1), V4(255, 0, 255, 0), std::nullopt},
      {"IPv6 mask length", Mapped(10, 0, 0, 1), std::vector<uint8_t>(16, 0xff), std::nullopt},
      {"IPv6", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::vector<uint8_t>(16, 0xff), std::nullopt},
  };
  for (const auto& c : cases) {
    // All rows share one EXPECT, so the trace names the failing row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScanPrefix(c.addr, c.mask), c.want);
  }
}

TEST(Hosts, SkipsNetworkBroadcastAndSelf) {
  const uint32_t full = Ip(255, 255, 255, 0);
  auto h = Hosts(Ip(10, 1, 2, 0), full, Ip(10, 1, 2, 3));
  // A /24 has 256 addresses; dropping .0 (network), .255 (broadcast) and .3 (self) leaves 253. The
  // step from .2 to .4 shows self removed in place, with ascending order kept.
  ASSERT_EQ(h.size(), 253u);
  EXPECT_EQ(h.front(), Ip(10, 1, 2, 1));
  EXPECT_EQ(h[1], Ip(10, 1, 2, 2));
  EXPECT_EQ(h[2], Ip(10, 1, 2, 4));
  EXPECT_EQ(h.back(), Ip(10, 1, 2, 254));

  EXPECT_THAT(Hosts(Ip(10, 0, 0, 4), Ip(255, 255, 255, 252), Ip(10, 0, 0, 6)), ElementsAre(Ip(10, 0, 0, 5)));
  // A /31 has no network or broadcast address, so only self (.4) is dropped. With self outside the
  // network, both addresses stay.
  EXPECT_THAT(Hosts(Ip(10, 0, 0, 4), Ip(255, 255, 255, 254), Ip(10, 0, 0, 4)), ElementsAre(Ip(10, 0, 0, 5)));
  EXPECT_THAT(Hosts(Ip(10, 0, 0, 4), Ip(255, 255, 255, 254), Ip(1, 1, 1, 1)),
              ElementsAre(Ip(10, 0, 0, 4), Ip(10, 0, 0, 5)));
  // A /32 whose one address is self gives nothing. Hosts does not clip, so a /16 is refused rather
  // than raised to /24.
  EXPECT_THAT(Hosts(Ip(10, 0, 0, 6), Ip(255, 255, 255, 255), Ip(10, 0, 0, 6)), IsEmpty());
  EXPECT_THAT(Hosts(Ip(10, 0, 0, 0), Ip(255, 255, 0, 0), Ip(10, 0, 0, 1)), IsEmpty());
  EXPECT_THAT(Hosts(Ip(10, 0, 0, 0), Ip(255, 0, 255, 0), Ip(10, 0, 0, 1)), IsEmpty());
}

TEST(PrefixesFrom, FiltersInterfacesAndKeepsFirstOfOneCIDR) {
  std::vector<InterfaceAddress> addrs = {
      {"lo", true, true, V4(127, 0, 0, 1), V4(255, 0, 0, 0)},
      {"down0", false, false, V4(10, 5, 5, 5), V4(255, 255, 255, 0)},
      {"pub0", true, false, V4(203, 0, 113, 5), V4(255, 255, 255, 0)},
      {"ll0", true, false, V4(169, 254, 1, 1), V4(255, 255, 0, 0)},
      {"nomask", true, false, V4(10, 7, 7, 7), {}},
      {"eth0", true, false, V4(10, 1, 2, 3), V4(255, 255, 0, 0)},
      {"eth1", true, false, V4(10, 1, 2, 9), V4(255, 255, 255, 0)},
      {"wlan0", true, false, V4(192, 168, 4, 20), V4(255, 255, 255, 0)},
  };
  auto got = PrefixesFrom(addrs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Prefix{"eth0", "10.1.2.0/24", Ip(10, 1, 2, 0), Ip(255, 255, 255, 0), Ip(10, 1, 2, 3)}));
  EXPECT_EQ(got[1].Interface, "wlan0");
  EXPECT_EQ(got[1].CIDR, "192.168.4.0/24");
  EXPECT_EQ(Describe(got), "10.1.2.0/24, 192.168.4.0/24");
  // The start message is "Scanning " followed by Describe's text.
  EXPECT_EQ(StartStatus(got), (model::DiscoveryStatus{true, true, "Scanning 10.1.2.0/24, 192.168.4.0/24"}));
}

TEST(PrefixesFrom, OnlyPublicAndLinkLocalGivesNothing) {
  std::vector<InterfaceAddress> addrs = {
      {"eth0", true, false, V4(203, 0, 113, 5), V4(255, 255, 255, 0)},
      {"eth0", true, false, V4(169, 254, 9, 9), V4(255, 255, 0, 0)},
  };
  EXPECT_THAT(PrefixesFrom(addrs), IsEmpty());
  EXPECT_EQ(NoPrivateNetworkStatus(), (model::DiscoveryStatus{false, false, "Not on a private network"}));
  EXPECT_EQ(EndStatus(), (model::DiscoveryStatus{false, true, ""}));
}

}  // namespace
}  // namespace kelva::discover

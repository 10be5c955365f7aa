/*
 * Table-driven tests for host canonicalisation, numeric-name detection, address text, byte
 * formatting and df parsing. Each loop sets SCOPED_TRACE, so a failing case is reported with its
 * input or name. ASSERT on the success flag stops a case before a failed result is dereferenced.
 */
#include "internal/remote/host.h"

#include <gtest/gtest.h>

#include "internal/remote/format.h"

namespace kelva::remote {
namespace {

// Surrounding whitespace, upper case and a trailing dot are normalised away. Dotted numbers that
// are not valid IPv4 addresses pass through as names.
TEST(CanonicalHost, AcceptsAndNormalises) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Controller-1.Local. \t", "controller-1.local"},
      {"192.168.1.10", "192.168.1.10"},
      {"10.0.0.1", "10.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"ctl", "ctl"},
      {"a-b.c-d", "a-b.c-d"},
      // Not IP addresses, so taken as names (Dial refuses them later).
      {"192.168.010.010", "192.168.010.010"},
      {"192.168.1.256", "192.168.1.256"},
      {"127.1", "127.1"},
      {std::string(63, 'a') + "." + std::string(63, 'b'), std::string(63, 'a') + "." + std::string(63, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CanonicalHost(c.in);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CanonicalHost, RefusesBadInput) {
  std::string bad[] = {
      "", "   ", "127.0.0.1", "127.255.0.9", "0.0.0.0", "224.0.0.1", "239.255.255.255", "fe80::1",
      "ctl@plant", "ctl;reboot", "a b", "a\tb", "a/b", "a\\b", "a|b", "a&b", "$x", "`x`", "\"x\"",
      "'x'", "<x>", "-ctl", "ctl-", "ctl..local", ".ctl", "ctl_1", "ctl..", "ctl!", "kontrolle.ö",
      std::string(64, 'a'), ".",
  };
  for (const auto& in : bad) {
    SCOPED_TRACE(in);
    auto got = CanonicalHost(in);
    // On an unexpected success, the returned host is printed.
    ASSERT_FALSE(got.ok()) << *got;
    // Every refusal must carry exactly the kInvalidHost text.
    EXPECT_EQ(got.error().message(), "Enter a hostname or IPv4 address.");
  }
}

TEST(CanonicalHost, LengthLimitIs253Bytes) {
  // Labels of 63 characters joined by dots: 4 labels = 255 bytes; trim to size.
  std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                     std::string(61, 'd');
  // 63+1+63+1+63+1+61 = 253, the longest text the size() >= 254 check lets through.
  ASSERT_EQ(name.size(), 253u);
  auto ok = CanonicalHost(name);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, name);
  EXPECT_FALSE(CanonicalHost(name + "d").ok());   // 254 bytes
  EXPECT_FALSE(CanonicalHost(name + ".").ok());   // 254 bytes before the dot is dropped
}

TEST(AllNumericName, SpotsResolverNumberForms) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"192.168.010.010", true}, {"127.1", true},  {"3232238090", true}, {"0x7f.1", true},
      {"0x7F000001", true},      {"1.2.3.x", false}, {"ctl1", false},    {"0x", false},
      {"10.0.0.1a", false},      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AllNumericName(c.in), c.want);
  }
}

// Without a port the default is 22. A colon in the host gets brackets even though CanonicalHost
// never returns such a host.
TEST(RemoteAddress, AddsPortAndBracketsColons) {
  EXPECT_EQ(Address("ctl"), "ctl:22");
  EXPECT_EQ(Address("10.0.0.1", 2222), "10.0.0.1:2222");
  EXPECT_EQ(Address("fe80::1"), "[fe80::1]:22");
}

TEST(FormatBytes, TruncatesToKBOrMB) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{0, "0 KB"},           {1023, "0 KB"},        {1024, "1 KB"},
               {1048575, "1023 KB"},  {1048576, "1 MB"},     {5000000, "4 MB"},
               {8 * 1048576 + 1, "8 MB"}, {-2048, "-2 KB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FormatBytes(c.n), c.want);
  }
}

// In the posix case, 123456 KiB × 1024 = 126418944 bytes. In the CRLF case, trimming removes the
// '\r' and the blank lines, leaving 8 KiB = 8192 bytes.
TEST(AvailableBytes, ReadsTheAvailableColumn) {
  struct Case {
    std::string name, df;
    int64_t want;
  } cases[] = {
      {"posix", "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                "/dev/root 500000 376544 123456 76% /\n", 126418944},
      {"df -k", "Filesystem     1K-blocks    Used Available Use% Mounted on\n"
                "/dev/mmcblk0p7   3500000 1000000      2000  34% /\n", 2000 * 1024},
      {"blank lines and CRLF", "\r\n  Filesystem 1K-blocks Used Available Use% Mounted\r\n\r\n tmpfs 10 2 8 20% /tmp \r\n\n", 8192},
      {"zero", "Filesystem 1K-blocks Used Available Use% Mounted on\nnone 1 1 0 100% /\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AvailableBytes(c.df);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// "header only" has a single non-empty line. "short last line" has three fields, so column index 3
// is missing. "out of range" does not fit int64_t at all. "would overflow bytes" fits int64_t but
// not after multiplying by 1024.
TEST(AvailableBytes, RefusesMalformedOutput) {
  struct Case {
    std::string name, df, want;
  } cases[] = {
      {"empty", "", "df output is incomplete"},
      {"header only", "Filesystem 1K-blocks Used Available\n\n", "df output is incomplete"},
      {"no column", "Filesystem Size Used Avail\n/dev/root 1 2 3\n", "df output has no Available column"},
      {"short last line", "Filesystem 1K-blocks Used Available\n/dev/root 1 2\n", "df output is incomplete"},
      {"negative", "Filesystem 1K-blocks Used Available\n/dev/root 1 2 -5\n", "df reported negative space"},
      {"not a number", "Filesystem 1K-blocks Used Available\n/dev/root 1 2 12x\n",
       "df output: invalid number: \"12x\""},
      {"out of range", "Filesystem 1K-blocks Used Available\n/dev/root 1 2 99999999999999999999\n",
       "df output: number out of range: \"99999999999999999999\""},
      {"would overflow bytes", "Filesystem 1K-blocks Used Available\n/dev/root 1 2 9223372036854775807\n",
       "df reported more space than can be counted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AvailableBytes(c.df);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kelva::remote

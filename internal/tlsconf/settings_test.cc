/*
 * Table tests for the tlsconf helpers. ParseOpenSSL turns a version command's output into a
 * version string and a TLS 1.3 flag. ModeFromLink and ProfileFromLink read a link target's last
 * path element. CheckLayout compares a name-to-bytes map with the digests this build accepts. The
 * layout test reads the simulated firmware files through "../../sim/firmware/lighttpd/", so it
 * must run from a folder two levels below the one holding sim/.
 */
#include "internal/tlsconf/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelva::tlsconf {
namespace {

// The cases show the flag set for 1.1.1 and later (1.1.1, 1.2.0, 3.0.2) and clear for 1.1.0 and
// 1.0.2. The "OpenSSL" word may be followed by a space or a tab and may come after other lines or
// bytes. A non-OpenSSL answer or a two-part version gives an empty version.
TEST(ParseOpenSSLTest, VersionAndTLS13) {
  struct Case {
    std::string text;
    std::string version;
    bool capable;
  };
  const Case cases[] = {
      {"OpenSSL 1.1.1k  25 Mar 2021\n", "1.1.1k", true},
      {"OpenSSL 1.1.0l  10 Sep 2019", "1.1.0l", false},
      {"OpenSSL 3.0.2 15 Mar 2022 (Library: OpenSSL 3.0.2 15 Mar 2022)", "3.0.2", true},
      {"OpenSSL 1.1.1", "1.1.1", true},
      {"OpenSSL 1.1.1w", "1.1.1w", true},
      {"OpenSSL 1.0.2u  20 Dec 2019", "1.0.2u", false},
      {"OpenSSL 1.2.0", "1.2.0", true},
      {"warning: something\nOpenSSL\t1.1.1d", "1.1.1d", true},
      {"LibreSSL 3.3.6", "", false},
      {"openssl: not found", "", false},
      {"OpenSSL 1.1", "", false},
      {"", "", false},
      // Untrusted answers: a huge number saturates, bytes that are not UTF-8 are only bytes.
      {"OpenSSL " + std::string(200, '9') + ".0.0", std::string(200, '9') + ".0.0", true},
      {"OpenSSL 1.1.0" + std::string(200, 'z'), "1.1.0" + std::string(200, 'z'), false},
      {"\xff\xfe OpenSSL 1.1.1k \xc3", "1.1.1k", true},
  };
  for (const Case& c : cases) {
    // Cut to 60 bytes so the 200-character cases keep a failure message readable.
    SCOPED_TRACE(c.text.substr(0, 60));
    OpenSSLVersion v = ParseOpenSSL(c.text);
    EXPECT_EQ(v.Version, c.version);
    EXPECT_EQ(v.TLS13Capable, c.capable);
  }
}

// Only the last non-empty path element counts, so a trailing slash or doubled slashes change
// nothing. The prefixes are case-sensitive. Anything after ".conf" gives "unknown" for both
// readers.
TEST(LinkTest, ModeAndProfileFromTheLastElement) {
  struct Case {
    const char* target;
    const char* mode;
    const char* profile;
  };
  const Case cases[] = {
      {"mode_http.conf", "http", "unknown"},
      {"mode_https.conf", "https", "unknown"},
      {"/etc/lighttpd/mode_https.conf", "https", "unknown"},
      {"mode_http+https.conf", "http+https", "unknown"},
      {"./mode_off.conf", "off", "unknown"},
      {"mode_off.conf/", "off", "unknown"},
      {"tls-standard.conf", "unknown", "standard"},
      {"/etc/lighttpd//tls-strong.conf", "unknown", "strong"},
      {"tls-strong.conf.bak", "unknown", "unknown"},
      {"Mode_http.conf", "unknown", "unknown"},
      {"", "unknown", "unknown"},
      {"/", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(ModeFromLink(c.target), c.mode);
    EXPECT_EQ(ProfileFromLink(c.target), c.profile);
  }
}

// The simulated firmware's files are what this build accepts.
std::map<std::string, std::string> ShippedFiles() {
  std::map<std::string, std::string> files;
  for (std::string_view name : kKnownFiles) {
    std::ifstream in("../../sim/firmware/lighttpd/" + std::string(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    files[std::string(name)] = s.str();
  }
  return files;
}

// Starts from the shipped bytes, which must read as "unmodified". Any byte change, even one
// appended newline, marks a file as changed. A missing known file turns the verdict into "unknown"
// with no list.
TEST(CheckLayoutTest, ShippedEditedAndMissingFiles) {
  std::map<std::string, std::string> shipped = ShippedFiles();
  // An empty entry means the file was not found at the relative path, which would make every later
  // expectation meaningless.
  for (const auto& [name, bytes] : shipped) ASSERT_FALSE(bytes.empty()) << name;
  Layout l = CheckLayout(shipped);
  EXPECT_EQ(l.Word, "unmodified");
  EXPECT_TRUE(l.Changed.empty());

  auto edited = shipped;
  edited["tls-strong.conf"] += "\n";
  edited["lighttpd.conf"] = "server.port = 8080\n";
  l = CheckLayout(edited);
  EXPECT_EQ(l.Word, "modified");
  // The changed names come back sorted, whatever order they were edited in.
  EXPECT_THAT(l.Changed, ::testing::ElementsAre("lighttpd.conf", "tls-strong.conf"));

  // Byte order: "+" sorts before "s".
  auto both = shipped;
  both["mode_https.conf"] = "x";
  both["mode_http+https.conf"] = "y";
  EXPECT_THAT(CheckLayout(both).Changed, ::testing::ElementsAre("mode_http+https.conf", "mode_https.conf"));

  auto missing = edited;
  missing.erase("mode_off.conf");
  l = CheckLayout(missing);
  EXPECT_EQ(l.Word, "unknown");
  // A missing file outweighs edited ones: the list stays empty although two files differ.
  EXPECT_TRUE(l.Changed.empty());

  EXPECT_EQ(CheckLayout({}).Word, "unknown");
  // lighttpd.conf is accepted in exactly one form, while the certificate file has an empty digest
  // list.
  EXPECT_EQ(AcceptedDigests("lighttpd.conf").size(), 1u);
  EXPECT_TRUE(AcceptedDigests("https-cert.pem").empty());
}

}  // namespace
}  // namespace kelva::tlsconf

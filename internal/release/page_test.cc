/*
 * Tests Parse, DecodeBase64 and Manifest::Asset against pages built by the testing helpers. A
 * manifest is serialized with model::Json, signed with a fresh TestKey and wrapped into the
 * downloads-page element by Page or SignedPage. Each test makes its own keys, so the tests share
 * no state. Refusals fall into two groups. A page where the element cannot be found must give the
 * NoManifest payload. A page whose element is found but fails the signature, key, version or
 * decoding check must give an error without that payload and with a fixed message prefix.
 */
#include "internal/release/page.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/release/testing.h"

namespace kelva::release {
namespace {

using testing::Page;
using testing::SignedPage;
using testing::TestKey;

// Both platform entries are filled and the hashes are 64 characters long, so comparing after a
// round trip covers every field of both assets.
model::Manifest Newer() {
  return {.Version = "14.34",
          .Published = "2025-03-01",
          .Windows = {"https://example.invalid/KELVA-Updater-14.34.exe", "KELVA-Updater-14.34.exe", 123,
                      std::string(64, 'a')},
          .Linux = {"https://example.invalid/KELVA-Updater-14.34", "KELVA-Updater-14.34", 99, std::string(64, 'b')}};
}

// Checks the payload type and the exact text together, so the payload with another text fails, and
// so does the same text without the payload.
bool IsNoManifest(const base::Expected<model::Manifest>& m) {
  return !m.ok() && m.error().As<NoManifest>() != nullptr &&
         m.error().message() == "the downloads page carries no release manifest";
}

// A full round trip: the parsed manifest must equal the signed one, and Asset is expected to
// return the Linux entry.
TEST(ParseTest, AcceptsASignedManifestAndItsAssets) {
  TestKey key;
  auto m = Parse(SignedPage(key, Newer()), key.Public());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, Newer());
  auto asset = m->Asset();
  ASSERT_TRUE(asset.ok());
  EXPECT_EQ(asset->Filename, "KELVA-Updater-14.34");
}

// With wrap set, the attribute values are split over indented lines. DecodeBase64 alone refuses a
// newline (see StrictBase64), so Parse must accept the wrapped values before it decodes them.
TEST(ParseTest, ValuesBrokenOverIndentedLines) {
  TestKey key;
  std::string json = model::Json(Newer()).dump();
  auto m = Parse(Page(json, key.Sign(json), /*wrap=*/true), key.Public());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Version, "14.34");
}

// Key matching ignores case, and a repeated key replaces the earlier one: "VERSION":"13.0" comes
// before "Version":"14.40", and 14.40 is expected. The Windows entry is absent, so its fields stay
// empty instead of failing.
TEST(ParseTest, KeysInAnyCaseOtherKeysIgnoredLastWins) {
  TestKey key;
  std::string json =
      R"({"VERSION":"13.0","Version":"14.40","extra":{"x":1},"LINUX":{"URL":"https://h/x","FileName":"x","SIZE":5,"Sha256":")" +
      std::string(64, 'c') + R"("}})";
  auto m = Parse(Page(json, key.Sign(json)), key.Public());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Version, "14.40");
  EXPECT_EQ(m->Linux.URL, "https://h/x");
  EXPECT_EQ(m->Linux.Size, 5);
  EXPECT_TRUE(m->Windows.URL.empty());
}

// Each page here must give NoManifest rather than a verification error. A missing or malformed
// element means the page carries no release, even when valid signed values appear on it.
TEST(ParseTest, PagesWithoutAManifest) {
  TestKey key;
  std::string json = model::Json(Newer()).dump();
  const std::string m64 = base::Base64(json), s64 = base::Base64(key.Sign(json));
  const std::string pages[] = {
      "",
      "<html>no release here</html>",
      // no data-signature
      "<span id=\"kelva-updater-latest\" data-manifest=\"" + m64 + "\"></span>",
      // the id in single quotes, or another id
      "<span id='kelva-updater-latest' data-manifest=\"" + m64 + "\" data-signature=\"" + s64 + "\">",
      "<span id=\"kelva-updater-later\" data-manifest=\"" + m64 + "\" data-signature=\"" + s64 + "\">",
      // a character outside base64 in a value
      "<span id=\"kelva-updater-latest\" data-manifest=\"" + m64 + "&amp;\" data-signature=\"" + s64 + "\">",
      // the attributes after the tag has ended
      "<span id=\"kelva-updater-latest\">data-manifest=\"" + m64 + "\" data-signature=\"" + s64 + "\"",
      // a div is not the element
      "<div id=\"kelva-updater-latest\" data-manifest=\"" + m64 + "\" data-signature=\"" + s64 + "\">",
      // only the first element counts
      "<span id=\"kelva-updater-latest\"></span><span id=\"kelva-updater-latest\" data-manifest=\"" + m64 +
          "\" data-signature=\"" + s64 + "\">",
      // xdata- is not data-
      "<span id=\"kelva-updater-latest\" xdata-manifest=\"" + m64 + "\" data-signature=\"" + s64 + "\">",
  };
  for (const std::string& page : pages) {
    // Only the first 80 characters are traced, which is enough to tell the cases apart without
    // printing whole base64 values.
    SCOPED_TRACE(page.substr(0, 80));
    EXPECT_TRUE(IsNoManifest(Parse(page, key.Public())));
  }
}

// In every case the element is found but its content is refused, so the error must not carry
// NoManifest. Messages are compared by prefix because the unreadable cases add the decoder's
// detail.
TEST(ParseTest, RefusalsOfWhatThePageCarries) {
  TestKey key, other;
  std::string json = model::Json(Newer()).dump();
  std::string sig = key.Sign(json);
  std::string changed = json;
  // The '4' at offset 4 of "14.34" becomes '5', so the manifest says 14.35 and the signature no
  // longer covers these bytes.
  changed[changed.find("14.34") + 4] = '5';  // one byte of the manifest changed
  std::string unsignedJson = R"({"version":"dev"})";
  // A size of 1.5 is not a whole number, and decoding is expected to refuse it.
  std::string badSize = R"({"version":"15","linux":{"size":1.5}})";
  struct Case {
    std::string page;
    std::string key;
    std::string error;
  };
  // A changed byte, another key, a 63-byte signature, a 31-byte key, an array, a cut-off object, a
  // fractional size and malformed base64 each reach a different check. The short key is reported
  // as a fault of the build, not of the page.
  const Case cases[] = {
      {Page(changed, sig), key.Public(), "the release manifest is not signed by KELVA Systems"},
      {Page(json, other.Sign(json)), key.Public(), "the release manifest is not signed by KELVA Systems"},
      {Page(json, sig.substr(0, 63)), key.Public(), "the release manifest is not signed by KELVA Systems"},
      {Page(json, sig), key.Public().substr(0, 31), "this build carries no usable release key"},
      {Page(unsignedJson, key.Sign(unsignedJson)), key.Public(), "the release manifest names no version"},
      {Page("[1]", key.Sign("[1]")), key.Public(), "the release manifest is unreadable: "},
      {Page("{", key.Sign("{")), key.Public(), "the release manifest is unreadable: "},
      {Page(badSize, key.Sign(badSize)), key.Public(), "the release manifest is unreadable: "},
      // base64 without its padding, and with bits left over
      {"<span id=\"kelva-updater-latest\" data-manifest=\"QQ\" data-signature=\"QQ==\">", key.Public(),
       "the release manifest is unreadable: "},
      {"<span id=\"kelva-updater-latest\" data-manifest=\"QR==\" data-signature=\"QQ==\">", key.Public(),
       "the release manifest is unreadable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto m = Parse(c.page, c.key);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().As<NoManifest>(), nullptr);
    EXPECT_EQ(m.error().message().substr(0, c.error.size()), c.error) << m.error().message();
  }
}

// Padding to a multiple of four is required: "QQ" and "QQ=" are refused while "QQ==" gives "A".
// Padding in the middle or at the front, surplus padding, a newline and "-" are all refused.
TEST(ParseTest, StrictBase64) {
  EXPECT_EQ(*DecodeBase64(""), "");
  EXPECT_EQ(*DecodeBase64("QQ=="), "A");
  EXPECT_EQ(*DecodeBase64("QUI="), "AB");
  EXPECT_EQ(*DecodeBase64("QUJD"), "ABC");
  for (const char* bad : {"QQ", "QQ=", "Q===", "QR==", "QUJ=", "QU=D", "=QUJ", "QUJD====", "QU\nJD", "QUJ-"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64(bad).ok());
  }
}

// Asset refuses a manifest whose entry for this system is empty, and the message names the version
// and the system.
TEST(ParseTest, ManifestWithoutADownloadForThisSystem) {
  model::Manifest m = Newer();
  m.Linux = {};
  auto asset = m.Asset();
  ASSERT_FALSE(asset.ok());
  EXPECT_EQ(asset.error().message(), "KELVA Updater 14.34 has no download for Linux.");
}

}  // namespace
}  // namespace kelva::release

/*
 * Checks SHA-256 against the known digests of "" and "abc", and checks that streaming in pieces
 * matches the one-shot hash. Also checks base64 round trips for inputs of every padding length,
 * with and without padding, and rejection of a foreign character and a lone character.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

namespace kelva::base {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Stream s;
  s.Update("a");
  s.Update("bc");
  EXPECT_EQ(s.FinishHex(), Sha256Hex("abc"));
}

TEST(CryptoTest, Base64RoundTrip) {
  struct Case {
    std::string raw, padded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(Base64(c.raw), c.padded);
    EXPECT_EQ(Base64Decode(c.padded), c.raw);
    EXPECT_EQ(Base64Decode(Base64Raw(c.raw)), c.raw);
  }
  // '!' is outside the alphabet. "Z" alone leaves 6 bits, which cannot form a byte.
  EXPECT_EQ(Base64Decode("Zm9v!"), std::nullopt);
  EXPECT_EQ(Base64Decode("Z"), std::nullopt);
}

}  // namespace
}  // namespace kelva::base

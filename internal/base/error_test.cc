/*
 * Checks that Error's truth value follows failure and that Wrap prefixes the message while keeping
 * the payload. As<T> finds the payload only for its exact type, wrapping success stays success,
 * and Expected holds either a value with an empty error or an error.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace kelva::base {
namespace {

struct Changed {
  std::string pinned;
};

TEST(ErrorTest, SuccessAndFailure) {
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Error("boom"));
  EXPECT_EQ(Error("boom").message(), "boom");
}

TEST(ErrorTest, WrapKeepsMessageAndPayload) {
  Error inner = Error::With("key changed", Changed{"SHA256:abc"});
  Error outer = Error::Wrap("ssh: handshake failed", inner);
  EXPECT_EQ(outer.message(), "ssh: handshake failed: key changed");
  ASSERT_NE(outer.As<Changed>(), nullptr);
  EXPECT_EQ(outer.As<Changed>()->pinned, "SHA256:abc");
  // As compares the exact stored type, so asking for int on a Changed payload gives nullptr.
  EXPECT_EQ(outer.As<int>(), nullptr);
  EXPECT_EQ(Error("plain").As<Changed>(), nullptr);
  EXPECT_FALSE(Error::Wrap("prefix", Error()));
}

TEST(ExpectedTest, HoldsValueOrError) {
  Expected<int> v = 3;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 3);
  EXPECT_FALSE(v.error());
  Expected<int> e = Error("nope");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "nope");
}

}  // namespace
}  // namespace kelva::base

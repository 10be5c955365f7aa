/*
 * Checks the JSON forms of the release records: a status leaves out empty strings but always
 * writes its percent, and a manifest survives a round trip while any value of the wrong type or
 * shape throws.
 */
#include "internal/model/release.h"

#include <gtest/gtest.h>

namespace kelva::model {
namespace {

TEST(ReleaseJsonTest, StatusKeepsPercentAndLeavesOutEmpty) {
  ReleaseStatus s{.State = "unknown", .Current = "14.33"};
  EXPECT_EQ(Json(s).dump(), R"({"state":"unknown","current":"14.33","percent":0})");
  // Positional fields run State, Current, Latest, Checked, Percent, Message, Download, and the
  // keys come out in that order.
  s = {"downloaded", "14.33", "14.34", "2025-03-01T14:05:09+01:00", 100, "m", "/tmp/x"};
  EXPECT_EQ(Json(s).dump(),
            R"({"state":"downloaded","current":"14.33","latest":"14.34","checked":"2025-03-01T14:05:09+01:00",)"
            R"("percent":100,"message":"m","download":"/tmp/x"})");
  EXPECT_EQ(Json(s).get<ReleaseStatus>(), s);
}

TEST(ReleaseJsonTest, ManifestRoundTripAndWrongTypes) {
  Manifest m{.Version = "14.34", .Linux = {"https://h/x", "x", 5, std::string(64, 'a')}};
  EXPECT_EQ(Json(m).get<Manifest>(), m);
  // Each text breaks one rule: a number for a string, a size as a string, a size too large for
  // int64_t, an array for an object, and a manifest that is not an object.
  for (const char* bad : {R"({"version":5})", R"({"version":"1","linux":{"size":"5"}})",
                          R"({"version":"1","linux":{"size":18446744073709551615}})", R"({"version":"1","linux":[]})",
                          R"([])"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Json::parse(bad).get<Manifest>(), Json::exception);
  }
}

}  // namespace
}  // namespace kelva::model

/*
 * Tests PemScanner and Decode together. Blocks runs the scanner over a text and records each block
 * it returns as "TYPE=decoded bytes". The table covers blocks surrounded by junk, CRLF line ends,
 * skipped headers, and malformed blocks that must be passed over. A second test feeds megabyte
 * inputs built to make a naive search repeat itself.
 */
#include "internal/certs/pem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace kelva::certs {
namespace {

std::vector<std::string> Blocks(std::string_view text) {
  std::vector<std::string> out;
  PemScanner scan(text);
  // Every block the scanner returns is decoded. "<bad>" would appear only if Decode rejected a
  // body the scanner accepted; no case expects it, so the table also shows that the two agree.
  while (auto b = scan.Next()) {
    std::optional<std::string> bytes = Decode(*b);
    out.push_back(std::string(b->type) + "=" + (bytes ? *bytes : "<bad>"));
  }
  return out;
}

TEST(PemScannerTest, FindsWellFormedBlocksAndPassesOverTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two blocks with text around", "junk\n-----BEGIN A-----\nYWJj\n-----END A-----\nmore junk\n"
                                      "-----BEGIN B-----\nZGVm\n-----END B-----\ntrailer",
       {"A=abc", "B=def"}},
      {"CRLF lines and blanks after markers", "-----BEGIN A-----  \r\nYW\r\nJj\r\n-----END A-----\t\r\n",
       {"A=abc"}},
      {"headers are skipped", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nYWJj\n-----END A-----\n",
       {"A=abc"}},
      {"empty block", "-----BEGIN A-----\n-----END A-----\n", {"A="}},
      {"END of another type: the scan goes on after the BEGIN line",
       "-----BEGIN A-----\nYWJj\n-----END B-----\n-----BEGIN C-----\nZGVm\n-----END C-----\n", {"C=def"}},
      {"text after the END marker", "-----BEGIN A-----\nYWJj\n-----END A----- x\n", {}},
      {"bad base64 skips the block", "-----BEGIN A-----\nY*Jj\n-----END A-----\n-----BEGIN B-----\nZGVm\n-----END B-----\n",
       {"B=def"}},
      {"missing padding is not base64", "-----BEGIN A-----\nYWI\n-----END A-----\n", {}},
      {"BEGIN line without closing dashes", "-----BEGIN A\nYWJj\n-----END A-----\n", {}},
      {"no END at all", "-----BEGIN A-----\nYWJj\n", {}},
      {"BEGIN at the very end", "x\n-----BEGIN A-----", {}},
      {"nested BEGIN: the inner block is found", "-----BEGIN A-----\n-----BEGIN B-----\nZGVm\n-----END B-----\n",
       {"B=def"}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    // The case name goes into every failure message, so a failing row can be found without
    // counting entries.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Blocks(c.text), c.want);
  }
}

// A controller's answer may be up to a mebibyte of anything; the scan stays
// linear on text built to make a naive scanner search again and again.
TEST(PemScannerTest, PathologicalTextEndsQuickly) {
  std::string manyBegins;
  while (manyBegins.size() < (1 << 20)) manyBegins += "-----BEGIN A-----\n";
  manyBegins += "-----END B-----\n";
  EXPECT_TRUE(Blocks(manyBegins).empty());

  std::string manyEnds;
  while (manyEnds.size() < (1 << 20)) manyEnds += "-----BEGIN A-----\nYWJj\n-----END B-----\n";
  EXPECT_TRUE(Blocks(manyEnds).empty());
}

}  // namespace
}  // namespace kelva::certs

/*
 * Implements the two version readers with three byte-mode RE2 patterns, each built once on first
 * use. FromPHP tries them in a fixed order over the two sources. FromRuntime drops a match that
 * may have been cut off by the end of its window.
 */
#include "internal/version/version.h"

#include <re2/re2.h>

namespace kelva::version {
namespace {

// Latin-1 so that every byte is one character: the sources are matched as raw
// bytes, whatever their encoding.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  // Errors are not logged; a pattern that fails to compile makes PartialMatch return false.
  o.set_log_errors(false);
  return o;
}

const RE2& DefinePattern() {
  // A function-local static: built on first use, and C++ guarantees a single initialisation even
  // when first calls happen at once.
  static const RE2 re(R"(define\s*\(\s*'KELVA_UI_VERSION'\s*,\s*'([^']+)'\s*\))", ByteOptions());
  return re;
}

const RE2& BannerPattern() {
  static const RE2 re(R"(KELVA Controller Software V\.\s*([0-9][0-9A-Za-z.]*))", ByteOptions());
  return re;
}

const RE2& RuntimePattern() {
  static const RE2 re(R"(PLC_VER=([0-9][0-9A-Za-z.]*))", ByteOptions());
  return re;
}

std::string FirstCapture(const RE2& re, std::string_view text) {
  std::string capture;
  // A failed match gives "". Every pattern needs at least one captured character, so "" never
  // stands for a found version.
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &capture)) return "";
  return capture;
}

}  // namespace

std::string FromPHP(std::string_view configPhp, std::string_view aboutPhp) {
  if (std::string v = FirstCapture(DefinePattern(), configPhp); !v.empty()) return v;
  if (std::string v = FirstCapture(DefinePattern(), aboutPhp); !v.empty()) return v;
  return FirstCapture(BannerPattern(), aboutPhp);
}

std::string FromRuntime(std::string_view bytes, bool complete) {
  re2::StringPiece input(bytes.data(), bytes.size());
  re2::StringPiece version;
  if (!RE2::PartialMatch(input, RuntimePattern(), &version)) return "";
  // Compares the end address of the capture with the end of the input. A version that touches the
  // window's end may continue past it.
  const bool atEnd = version.data() + version.size() == bytes.data() + bytes.size();
  if (atEnd && !complete) return "";
  return std::string(version);
}

}  // namespace kelva::version

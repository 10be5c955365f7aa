/*
 * Builds a fixed web archive in memory. A map from path to contents is filled with a small version
 * page, two pages that include it, and generated files from fixed seeds: text from Text, which
 * repeats words from a short list so it compresses, and fonts and images from Binary, whose bytes
 * do not. Every entry is then written to an archive::Writer in the map's sorted path order,
 * together with the folders it needs, followed by a SHA-256 manifest. Only config.php depends on
 * the version argument, so packages of two versions differ only in that file and its manifest
 * line.
 */
#include "bench/package_gen.h"

#include <map>
#include <set>
#include <stdexcept>

#include "internal/archive/writer.h"
#include "internal/base/crypto.h"

namespace kelva::bench {
namespace {

// Text that compresses like source code: words from a small vocabulary.
std::string Text(uint32_t seed, size_t n) {
  static const char* words[] = {"<?php", "echo", "$row", "['Name']", "htmlspecialchars(", ");", "\n", "function",
                                "return", "if (", ") {", "}", "$db->prepare(", "SELECT", "FROM", "WHERE",
                                "ControlPoint", "Valve", "Immersion", "Ventilation", "<div class=\"row\">", "</div>",
                                "const", "let", "=>", "document.querySelector(", "'.panel'", "addEventListener(",
                                "'click'", "async", "await", "fetch(", "JSON.parse(", "for (", "of", "i++", "\n  "};
  std::string out;
  uint32_t x = seed;
  while (out.size() < n) {
    // The state is uint32_t, so it wraps modulo 2^32 and the word sequence depends only on the
    // seed.
    x = x * 1103515245u + 12345u;
    // The upper bits of the state pick one of the 37 words. With seed 1 the first state is
    // 1103527590; shifted right by 16 that is 16838, and 16838 % 37 is 3, so page0.php starts with
    // "['Name'] ".
    out += words[(x >> 16) % (sizeof words / sizeof *words)];
    out += ' ';
  }
  // Each word adds a trailing space, so the loop usually overshoots; resize cuts the text to
  // exactly n bytes, possibly in the middle of a word.
  out.resize(n);
  return out;
}

// Bytes that do not compress (fonts, images).
std::string Binary(uint32_t seed, size_t n) {
  std::string out(n, '\0');
  // The state starts from the seed and changes with three shift-and-xor steps per byte; the cast
  // keeps only its low byte.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace

std::string RealisticPackage(const std::string& version) {
  std::map<std::string, std::string> files;
  files["config.php"] = "<?php\ndefine('KELVA_UI_VERSION', '" + version + "');\n";
  files["AboutPage.php"] = "<?php require_once __DIR__ . '/config.php'; echo KELVA_UI_VERSION;\n";
  files["MainMenu.php"] = "<?php require_once __DIR__ . '/config.php'; ?><span>KELVA&trade; Controls</span>\n";
  // 20 pages and partials, 8 scripts and styles, 7 fonts and images; with the
  // three pages above and the manifest, 39 files.
  for (int i = 0; i < 14; ++i) files["page" + std::to_string(i) + ".php"] = Text(i + 1, 40000);
  for (int i = 0; i < 6; ++i) files["partials/part" + std::to_string(i) + ".php"] = Text(100 + i, 12000);
  for (int i = 0; i < 6; ++i) files["assets/js/app" + std::to_string(i) + ".js"] = Text(200 + i, 45000);
  for (int i = 0; i < 2; ++i) files["assets/css/site" + std::to_string(i) + ".css"] = Text(300 + i, 25000);
  for (int i = 0; i < 4; ++i) files["assets/fonts/brand" + std::to_string(i) + ".woff2"] = Binary(400 + i, 225000);
  for (int i = 0; i < 3; ++i) files["assets/img/plant" + std::to_string(i) + ".png"] = Binary(500 + i, 225000);
  archive::Writer w;
  std::set<std::string> dirs;
  std::string manifest;
  for (const auto& [path, data] : files) {
    // Each '/' in the path yields one ancestor: "assets/js/app0.js" gives "assets" and then
    // "assets/js". Parents are therefore added before their children, and the set keeps each
    // folder to one entry across all files.
    for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
      if (dirs.insert(path.substr(0, i)).second) (void)w.AddDirectory(path.substr(0, i) + "/");
    }
    // A failing file add, like a failing Finish below, throws std::runtime_error with the writer's
    // message instead of returning a partial archive.
    if (auto err = w.AddFile(path, data)) throw std::runtime_error(err.message());
    // Each line has the digest, two spaces and the path, as sha256sum writes it; the manifest is
    // added after the loop, so it does not list itself.
    manifest += base::Sha256Hex(data) + "  " + path + "\n";
  }
  (void)w.AddFile("MANIFEST.sha256", manifest);
  auto out = w.Finish();
  if (!out) throw std::runtime_error(out.error().message());
  return *out;
}

}  // namespace kelva::bench

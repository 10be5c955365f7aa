// The KELVA web package: a gzip-compressed tar of the web application's files
// with a SHA-256 manifest, and its complete inspection in memory.
//
// Everything here is a pure function of its arguments: no files, no network,
// no shared state; safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelva::archive {

// The largest file a package may hold, in bytes.
inline constexpr std::int64_t kMaxFileSize = 64 << 20;
// The manifest's name at the top level of a package.
inline constexpr char kManifestName[] = "MANIFEST.sha256";

// An inspected package.
struct Info {
  std::string Version;  // UI version, as version::FromPHP reads it
  // Cleaned relative path of every regular file except the manifest → its
  // SHA-256 as 64 lower-case hexadecimal characters.
  std::map<std::string, std::string> Files;
};

// Validates the package completely and returns its Info. Refuses the whole
// package at the first fault with one of these messages (%s: entry name as
// stored for path and type faults, cleaned path otherwise):
//   "package is not a gzip archive: <reason>", the reader's own error text,
//   "%s: archive path is not relative", "%s: archive path escapes the KELVA
//   directory", "%s: archive must not contain databases", "%s: unexpected
//   size", "%s: short read", "%s: duplicate archive entry", "%s: unsupported
//   archive entry", "package has no MANIFEST.sha256", the manifest's own
//   errors (see parseManifest), "manifest does not match the archive",
//   "%s: hash does not match the manifest", "no UI version in AboutPage.php".
// A file's declared size is checked against kMaxFileSize before any of its
// bytes are read.
base::Expected<Info> Inspect(std::string_view package);

// One entry of a package, as ReadEntries returns it.
struct Entry {
  enum class Kind { kFile, kDirectory };
  Kind kind = Kind::kFile;
  std::string path;   // cleaned relative path (cleanRel)
  std::string name;   // the name as stored in the archive
  std::uint32_t mode = 0;  // permission bits as stored (07777)
  std::string data;   // the file's bytes; empty for a directory
};

// Every entry of the package in archive order, the manifest included, after
// the checks Inspect makes while walking the archive (gzip, tar, entry types,
// path rule, databases, sizes, duplicates); the manifest and the version are
// not checked. For code that writes a package out (the update engine) once
// Inspect has accepted it: the entries are exactly the ones Inspect judged.
base::Expected<std::vector<Entry>> ReadEntries(std::string_view package);

// The path rule: `name` as a cleaned relative "/"-separated path, or the
// refusal "archive path is not relative" (empty, backslash, leading "/") or
// "archive path escapes the KELVA directory" ("." , ".." or above the top).
// One leading "./" is dropped first.
base::Expected<std::string> cleanRel(std::string_view name);

// The data-file rule: the base name of `path` (last element, trailing "/"
// ignored), lower-cased, ends with ".db" or contains ".db." or ".db-".
bool isDataFile(std::string_view path);

// The manifest text → cleaned path → digest text as written (64 hexadecimal
// characters, either case). Lines "digest  path" (two spaces), CR LF read as
// LF, blank lines skipped. Errors: "manifest line is not a sha256 sum", the
// path rule's messages alone, "%s: duplicate manifest entry", "manifest is
// empty".
base::Expected<std::map<std::string, std::string>> parseManifest(std::string_view text);

}  // namespace kelva::archive

// Test web packages: gzip tars with a MANIFEST.sha256 and a config.php that
// declares the UI version.
#pragma once

#include <map>
#include <string>

namespace kelva::engine::testing {

// A package of `files` (relative path → content) plus config.php declaring
// `version` (none when empty), an AboutPage.php (unless given) and the manifest. Directories of nested files get entries.
std::string MakePackage(const std::string& version, std::map<std::string, std::string> files);

// Entry names and permission bits of a gzip tar, in archive order
// (directories with a trailing "/"); fails the calling test on a bad archive.
std::map<std::string, uint32_t> ArchiveModes(const std::string& tgz);
std::map<std::string, std::string> ArchiveFiles(const std::string& tgz);

}  // namespace kelva::engine::testing

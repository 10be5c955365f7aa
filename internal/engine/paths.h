// The fixed places the web update uses on a controller, and the rules for
// the only archive paths it writes or unpacks.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelva::engine {

inline constexpr char kRoot[] = "/var/www/KELVA";
inline constexpr char kWebDir[] = "/var/www";
inline constexpr char kUploadPath[] = "/tmp/kelva-update.tar.gz";
inline constexpr char kBackupPrefix[] = "/var/www/KELVA-backup-";
inline constexpr char kBackupSuffix[] = ".tar.gz";
// The databases of a controller, never sent, backed up or overwritten.
inline constexpr const char* kDatabases[] = {"test.db", "log.db"};

// True for exactly kUploadPath or a path matching
// ^/var/www/KELVA-backup-\d{14}\.tar\.gz$ (isBackupPath).
bool allowedArchive(std::string_view path);
bool isBackupPath(std::string_view path);

// The refusal of a path allowedArchive rejects.
base::Error refusedArchive();

// "/var/www/KELVA-backup-YYYYMMDDhhmmss.tar.gz" for `now` in UTC.
std::string backupName(std::chrono::system_clock::time_point now);

// The path of `path` relative to kRoot: "" for the root itself, the cleaned
// relative path for anything below "/var/www/KELVA/"; an error
// "unexpected path %s" for anything else (outside, "..", a backslash).
base::Expected<std::string> relFrom(std::string_view path);

}  // namespace kelva::engine

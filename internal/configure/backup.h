// The settings backup a configuration job leaves on the controller before it
// changes the web server: one folder per job under kBackupRoot, named after
// the job's start time in UTC as 14 digits (20240501101112), holding the
// seven web server files, manifest.json and report.txt, each with permission
// bits 0600. Backups stay on the controller; nothing removes them.
//
// A backup is complete or it is not a backup: writeBackup writes
// manifest.json last, so a folder without it was cut short.
//
// Pure functions apart from the Device calls; use from the job's thread.
#pragma once

#include <map>
#include <string>

#include "internal/base/error.h"
#include "internal/configure/device.h"
#include "internal/model/config.h"

namespace kelva::configure {

inline constexpr char kBackupRoot[] = "/etc/lighttpd/kelva/backup";
inline constexpr char kTLSLink[] = "/etc/lighttpd/tls.conf";
inline constexpr char kModeLink[] = "/etc/lighttpd/mode.conf";

// The web server files a backup holds, in this order, all in /etc/lighttpd/:
// the same seven files the layout check compares with the shipped ones.
inline constexpr const char* kBackupFiles[] = {
    "lighttpd.conf",   "mode_http.conf",    "mode_https.conf", "mode_http+https.conf",
    "mode_off.conf",   "tls-standard.conf", "tls-strong.conf",
};

// File name -> content, sorted by name.
using FileMap = std::map<std::string, std::string>;

// The manifest.json of a backup.
struct Manifest {
  std::string Created;   // job start, UTC, RFC 3339 with "Z"
  std::string Updater;   // the updater's version
  std::string Action;    // the action id the job runs, "tls-strong"
  std::string Profile;   // TLS profile before the change
  std::string TLSLink;   // target of /etc/lighttpd/tls.conf
  std::string ModeLink;  // target of /etc/lighttpd/mode.conf; empty when unreadable
  bool operator==(const Manifest&) const = default;
};

// Two-space indented JSON, keys in the order above, and a line feed. Text
// that is not UTF-8 (a link target is the controller's) has its bad bytes
// replaced by U+FFFD.
std::string encodeManifest(const Manifest& m);

// What a job knows when it backs up: its preflight readings, what it is
// about to do and when it started.
struct BackupContext {
  model::ConfigStatus Settings;  // the preflight's settings read
  model::TLSReport TLS;          // the preflight's TLS check
  std::string Action;            // "tls-strong"
  std::string Version;           // the updater's version
  TimePoint Started;             // the job's start time
  // report.txt: the diagnostics report of Settings and TLS with an empty
  // runtime part, made by the job (report.h) so that it can say whether the
  // job's own login had a root password.
  std::string Report;
};

// "/etc/lighttpd/kelva/backup/YYYYMMDDhhmmss" for the start time in UTC.
std::string backupDir(TimePoint started);

// "2024-05-01T10:11:12Z".
std::string rfc3339(TimePoint t);

// Reads what the backup holds: each of kBackupFiles whole (ReadWhole), in
// order, the first error aborting; the link tls.conf (an error aborts) and
// mode.conf (an error leaves it empty) for the manifest; report.txt from the
// context. The map has the seven files, manifest.json and report.txt.
base::Expected<FileMap> backupFiles(Device& device, const BackupContext& context);

// MkdirAll kBackupRoot, then `dir`, then WriteFile each entry as dir + "/" +
// name (0600), manifest.json last. The first error aborts and is returned;
// files already written stay.
base::Error writeBackup(Device& device, const std::string& dir, const FileMap& files);

}  // namespace kelva::configure

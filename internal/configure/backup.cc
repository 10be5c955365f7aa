/*
 * Builds and writes a settings backup. backupFiles reads the web server files and the two links
 * through the Device, and packs them with a JSON manifest and the report into a map sorted by
 * name. writeBackup creates the folders and writes that map, holding manifest.json back until
 * every other file is written. Time stamps come from UTC, which formats a time point in UTC with
 * strftime.
 */
#include "internal/configure/backup.h"

#include <ctime>

#include "internal/model/model.h"

namespace kelva::configure {
namespace {

constexpr uint32_t kBackupPerm = 0600;
constexpr char kManifestName[] = "manifest.json";

// to_time_t drops the fraction of a second. The 40-byte buffer holds both formats used, at 14 and
// 20 characters.
std::string UTC(TimePoint t, const char* format) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char out[40];
  std::strftime(out, sizeof out, format, &tm);
  return out;
}

}  // namespace

std::string rfc3339(TimePoint t) { return UTC(t, "%Y-%m-%dT%H:%M:%SZ"); }

std::string backupDir(TimePoint started) {
  return std::string(kBackupRoot) + "/" + UTC(started, "%Y%m%d%H%M%S");
}

std::string encodeManifest(const Manifest& m) {
  model::Json j = model::Json::object();
  j["created"] = m.Created;
  j["updater"] = m.Updater;
  j["action"] = m.Action;
  j["profile"] = m.Profile;
  j["tlsLink"] = m.TLSLink;
  j["modeLink"] = m.ModeLink;
  // The arguments give two-space indent, allow non-ASCII text, and replace bytes that are not
  // UTF-8 instead of throwing.
  return j.dump(2, ' ', false, model::Json::error_handler_t::replace) + "\n";
}

base::Expected<FileMap> backupFiles(Device& device, const BackupContext& context) {
  FileMap files;
  for (const char* name : kBackupFiles) {
    auto data = device.ReadWhole(std::string("/etc/lighttpd/") + name);
    // The first file that cannot be read ends the backup; no partial map is returned.
    if (!data) return data.error();
    files[name] = std::move(*data);
  }
  auto tls = device.ReadLink(kTLSLink);
  if (!tls) return tls.error();
  // Unlike tls.conf, an error here is not returned: ModeLink just stays empty.
  auto mode = device.ReadLink(kModeLink);
  Manifest m{
      .Created = rfc3339(context.Started),
      .Updater = context.Version,
      .Action = context.Action,
      .Profile = context.Settings.TLSProfile,
      .TLSLink = *tls,
      .ModeLink = mode ? *mode : std::string(),
  };
  files[kManifestName] = encodeManifest(m);
  files["report.txt"] = context.Report;
  return files;
}

base::Error writeBackup(Device& device, const std::string& dir, const FileMap& files) {
  if (base::Error err = device.MkdirAll(kBackupRoot)) return err;
  if (base::Error err = device.MkdirAll(dir)) return err;
  for (const auto& [name, data] : files) {
    // The map is sorted, so manifest.json would otherwise be written right after lighttpd.conf. It
    // is skipped here and written after all the others, so its presence marks a complete folder.
    if (name == kManifestName) continue;
    if (base::Error err = device.WriteFile(dir + "/" + name, data, kBackupPerm)) return err;
  }
  auto manifest = files.find(kManifestName);
  // A map without a manifest is written without one and still returns success.
  if (manifest != files.end()) {
    if (base::Error err = device.WriteFile(dir + "/" + kManifestName, manifest->second, kBackupPerm)) {
      return err;
    }
  }
  return {};
}

}  // namespace kelva::configure

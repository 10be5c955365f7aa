/*
 * Download fetches a release asset into a temporary .part file in the target folder, checks its
 * length and then its SHA-256 against the manifest, and finally renames it to a checked name and
 * marks it executable. Get drives the transfer and calls a body callback that writes each piece to
 * the file, feeds the digest and the progress reporter, and stops at one byte past the expected
 * size. A local Sweep object closes the file and removes the .part on every return; the rename
 * disarms it. safeName picks the final name so that it cannot take the place of the running
 * program, the clean-up marker or a leftover.
 */
#include "internal/release/download.h"

#include <re2/re2.h>

#include <memory>

#include "internal/base/crypto.h"
#include "internal/release/http.h"

namespace kelva::release {
namespace {

const char kNeutral[] = "kelva-updater-download";

// Turns hex text into raw bytes, two digits per byte with the high nibble first, in either letter
// case; e.g. "4aF0" gives the bytes 0x4a and 0xf0. An odd length or any non-hex character gives
// nullopt, and empty text gives an empty string.
std::optional<std::string> hexBytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (char c : hex.substr(i, 2)) {
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return std::nullopt;
    }
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// ORs together the XOR of every byte pair, so the loop visits every byte rather than stopping at
// the first difference. Only unequal lengths return early.
bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool IsLeftover(std::string_view name) {
  // Built once on first use. FullMatch needs the whole name to fit, and (?i) covers the suffix
  // too, so the ".kelva-update-<random>.part" files that Download creates count as leftovers.
  static const RE2 kLeftover(R"((?i)^\.?KELVA[- ]Update(r)?.*\.(old|part)$)");
  return RE2::FullMatch(name, kLeftover);
}

std::string safeName(std::string_view filename, std::string_view runningName) {
  std::string name(filename);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Keeps what follows the last slash; e.g. "a\b/c" has already become "a/b/c" and ends as "c". A
  // lone "/" is kept so that the next line rejects it.
  if (size_t slash = name.rfind('/'); slash != std::string::npos && name != "/") name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return kNeutral;
  if (SameName(name, runningName) || SameName(name, kCleanupMarker) || IsLeftover(name)) return kNeutral;
  return name;
}

// Adds n even when no callback is set, so done() stays exact. It reports on the first call, at the
// end, when done_ reaches total_, or after more than 200 ms; e.g. with reads at 0, 50 and 260 ms,
// only the first and the third report.
void reporter::read(int64_t n, bool ended) {
  done_ += n;
  if (!report_) return;
  const auto now = clock_.SteadyNow();
  if (ended || done_ == total_ || !reported_ || now - last_ > std::chrono::milliseconds(200)) {
    last_ = now;
    reported_ = true;
    report_(done_, total_);
  }
}

base::Expected<std::string> Download(System& sys, const DownloadRequest& request) {
  const model::Asset& asset = request.Asset;
  // Only exactly 64 hex digits, which is 32 bytes, are accepted. Anything else leaves want empty,
  // and the check below rejects the asset.
  std::optional<std::string> want = asset.SHA256.size() == 64 ? hexBytes(asset.SHA256) : std::nullopt;
  if (asset.URL.empty() || !IsWebAddress(asset.URL) || asset.Size <= 0 || !want) {
    return base::Error("the release manifest does not describe this download");
  }
  // The temp file is made in the target folder itself, so the later rename stays within that
  // folder.
  base::Expected<std::unique_ptr<WritableFile>> created = sys.CreateTemp(request.Dir, ".kelva-update-", ".part");
  if (!created) return created.error();
  std::unique_ptr<WritableFile> file = std::move(*created);
  const std::string part = file->Path();
  // The .part file goes whatever happens below; after the rename there is
  // nothing left under its name.
  struct Sweep {
    System& sys;
    WritableFile& file;
    const std::string& path;
    bool renamed = false;
    // Sweep is declared after file and part, so it is destroyed before them and its references are
    // still valid here on every return path.
    ~Sweep() {
      file.Close();
      if (!renamed) sys.Remove(path);
    }
  } sweep{sys, *file, part};

  base::Sha256Stream digest;
  reporter progress(asset.Size, request.Progress, *request.Clock);
  // With the cap at Size + 1, a body that is too long gives exactly one surplus byte, which the
  // length check then reports. The rest of an oversized body is never read.
  const int64_t cap = asset.Size + 1;
  int64_t copied = 0;
  base::Error writeErr;
  base::Expected<GetAnswer> answer = Get(GetRequest{
      .URL = asset.URL,
      .Deadline = std::chrono::steady_clock::now() + request.Timeout,
      .Stop = request.Stop,
      .ExtraCA = request.ExtraCA,
      .Body = [&](std::string_view piece) {
        const int64_t room = cap - copied;
        // e.g. with Size 10 (cap 11), 8 bytes already copied and a 5-byte piece, only 3 bytes are
        // written.
        if (static_cast<int64_t>(piece.size()) > room) piece = piece.substr(0, static_cast<size_t>(room));
        if (base::Error e = file->Write(piece)) {
          writeErr = e;
          return false;
        }
        digest.Update(piece);
        copied += static_cast<int64_t>(piece.size());
        progress.read(static_cast<int64_t>(piece.size()), false);
        // Returning false at the cap ends the transfer, and Get does not count this as an error.
        return copied < cap;
      },
  });
  // A failed write also makes the callback return false, and Get reports that as success. So
  // writeErr has to be checked before answer.
  if (writeErr) return writeErr;
  if (!answer) return base::Error::Wrap("the download failed", answer.error());
  if (answer->Status != 200) return base::Error("the download answered " + answer->StatusText);
  // Forces a final report with the byte count that was actually read.
  progress.read(0, true);
  if (base::Error e = file->Close()) return e;
  // The length is checked before the digest, so a body one byte too long reports its sizes instead
  // of a checksum mismatch.
  if (copied != asset.Size) {
    return base::Error("the download is " + std::to_string(copied) + " bytes but the release says " +
                       std::to_string(asset.Size));
  }
  std::string got = digest.FinishHex();
  if (!sameBytes(*hexBytes(got), *want)) return base::Error("the download does not match the signed checksum");

  const std::string target = JoinPath(request.Dir, safeName(asset.Filename, BaseOf(request.Running)));
  // Rename replaces a file of that name, so nothing is deleted first.
  if (base::Error e = sys.Rename(part, target)) return e;
  // After the rename nothing exists under the .part name, so Sweep must not remove it.
  sweep.renamed = true;
  if (base::Error e = sys.SetMode(target, 0755)) {
    // If the file cannot be made executable, the renamed file is removed as well, and only the
    // error remains.
    sys.Remove(target);
    return e;
  }
  return target;
}

}  // namespace kelva::release

// kelva-bench-release DOCROOT ADDRESS [ROUNDS [MIB]]: the self-update's download of
// a 20 MiB release file from a release host of the simulated plant, beside
// `curl -o` of the same file from the same server. Run inside the plant's PC
// namespace (see README.md). Prints both medians and the throughput ratio.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/release/download.h"
#include "internal/release/settings.h"
#include "internal/release/system.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Takes the vector by value, so sorting leaves the caller's samples in round order. With an even
// count it averages the two middle values: 1, 2, 3, 4 gives 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs curl as a child process, so its start-up is inside the time, as for a user's `curl -o`.
// execlp looks curl up on PATH, and the child exits 127 if that fails. --fail turns an HTTP error
// status into a non-zero exit, and any non-zero exit or death by a signal ends the benchmark.
double Curl(const std::string& url, const std::string& ca, const std::string& out) {
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-sS", "--fail", "--cacert", ca.c_str(), "-o", out.c_str(), url.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kelva-bench-release DOCROOT ADDRESS [ROUNDS [MIB]]\n");
    return 2;
  }
  const std::string docroot = argv[1], address = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  // MIB counts mebibytes: the default 20 gives 20971520 bytes, always a multiple of 8, so the fill
  // loop below covers every byte.
  const size_t size = static_cast<size_t>(argc > 4 ? std::atoi(argv[4]) : 20) * 1024 * 1024;
  const kelva::release::Settings settings = kelva::release::BuiltIn();
  // ExtraCA goes both to Download and to curl's --cacert, which reads it as a CA file.
  if (settings.ExtraCA.empty()) {
    std::fprintf(stderr, "kelva-bench-release: a test build is needed (it trusts the plant's CA)\n");
    return 2;
  }

  // Random bytes: nothing on the way can compress them.
  std::string data(size, '\0');
  // The fixed seed gives the same bytes on every run.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  fs::create_directories(docroot + "/bench");
  std::ofstream(docroot + "/bench/KELVA-Updater-bench", std::ios::binary) << data;
  // The asset holds the URL under which the server publishes the file written into DOCROOT,
  // together with the exact size and the SHA-256 hex of those bytes.
  const kelva::model::Asset asset{"https://" + address + "/bench/KELVA-Updater-bench", "KELVA-Updater-bench",
                                  static_cast<int64_t>(size), kelva::base::Sha256Hex(data)};
  data.clear();

  char tmpl[] = "/tmp/kelva-bench-release-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::vector<double> ours, theirs;
  // Each round runs Download and then curl, and each copy is removed right after, so no run finds
  // a file left by an earlier one.
  for (int r = 0; r < rounds + 1; ++r) {
    // The first round warms both up and is not counted.
    const auto start = Clock::now();
    auto path = kelva::release::Download(kelva::release::System::Real(),
                                         kelva::release::DownloadRequest{.Asset = asset, .Dir = dir,
                                                                         .ExtraCA = settings.ExtraCA});
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!path) {
      std::fprintf(stderr, "download failed: %s\n", path.error().message().c_str());
      return 1;
    }
    fs::remove(*path);
    const double c = Curl(asset.URL, settings.ExtraCA, dir + "/curl-copy");
    fs::remove(dir + "/curl-copy");
    if (r == 0) continue;
    ours.push_back(s);
    theirs.push_back(c);
    std::printf("round %d: download %.3f s, curl -o %.3f s\n", r, s, c);
  }
  fs::remove_all(dir);
  fs::remove_all(docroot + "/bench");
  // Sizes are reported in decimal megabytes: 20 MiB is 20.97 MB, so a 0.5 s download shows as 41.9
  // MB/s. The ratio is curl's time over Download's, which equals Download's throughput over
  // curl's, so a value above 1 means Download was faster.
  const double mb = size / 1e6;
  const double o = Median(ours), t = Median(theirs);
  std::printf("download: median %.3f s (%.1f MB/s); curl -o: median %.3f s (%.1f MB/s); throughput ratio %.2f\n", o,
              mb / o, t, mb / t, t / o);
  return 0;
}

/*
 * Implements the DAL over files in the Standin directory. Init takes the process-wide flock and
 * loads kbus.conf, which alone makes the single bus device listable and openable. ReadStart copies
 * input.img into State::input and ReadBytes serves slices of it; WriteBytes fills State::output
 * and WriteEnd publishes it as output.img. Each call first consults Fails, and process image calls
 * run inside an ImageCall so that a close during them can be caught.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/platform/standin_state.h"

namespace kelva::platform {
namespace {

// The only device id that is listed, opened or accepted by Usable.
constexpr int kDeviceId = 7;

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Marks a process image call as running for its whole length (a stall
// included), stalling first when kbus.conf says so.
class ImageCall {
 public:
  // The counter rises before the stall and outside mu, so a close during the sleep, or while the
  // call waits for the lock, is still seen.
  ImageCall(Standin::State& s, const char* call) : s_(s) {
    ++s_.image_calls;
    int ms = 0;
    {
      std::lock_guard lock(s_.mu);
      ms = s_.StallMs(call);
    }
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  ~ImageCall() { --s_.image_calls; }
  ImageCall(const ImageCall&) = delete;
  ImageCall& operator=(const ImageCall&) = delete;

 private:
  Standin::State& s_;
};

// What a real DAL would do is undefined; the stand-in makes it loud.
void RefuseCloseUnderACall(const Standin::State& s) {
  if (s.image_calls.load() == 0) return;
  std::fprintf(stderr, "stand-in DAL: the device was closed while a process image call was running\n");
  std::abort();
}

class StandinDal final : public Dal {
 public:
  explicit StandinDal(Standin::State& s) : s_(s) {}

  void Init() override {
    std::lock_guard lock(s_.mu);
    // Cleared first, so a failed init, a held lock or a missing or malformed kbus.conf leaves no
    // device to list or open.
    s_.config_loaded = false;
    if (s_.Fails("init")) return;
    // The bus belongs to one process: take the lock without waiting and keep
    // it for the life of this process.
    if (s_.lock_fd < 0) {
      const int fd = open(s_.paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return;
      // LOCK_NB: if another process holds the lock, return at once and list no device.
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return;
      }
      s_.lock_fd = fd;
    }
    std::string text, error;
    StandinConfig config;
    if (!ReadWhole(s_.File("kbus.conf"), &text) || !ParseStandinConfig(text, &config, &error)) return;
    s_.config = std::move(config);
    s_.config_loaded = true;
  }

  void ScanDevices() override {}

  int GetDeviceList(int max, DeviceInfo* out) override {
    std::lock_guard lock(s_.mu);
    if (s_.Fails("list") || !s_.config_loaded) return 0;
    if (max >= 1) {
      out[0].id = kDeviceId;
      std::snprintf(out[0].name, sizeof out[0].name, "%s", kBusDeviceName);
    }
    // Returns 1 even when max is 0, since the interface reports the device count, not the number
    // of entries filled.
    return 1;
  }

  int OpenDevice(int id) override {
    std::lock_guard lock(s_.mu);
    if (s_.Fails("open") || id != kDeviceId || !s_.config_loaded) return -1;
    s_.device_open = true;
    return 0;
  }

  int CloseDevice(int id) override {
    RefuseCloseUnderACall(s_);
    std::lock_guard lock(s_.mu);
    if (id != kDeviceId) return -1;
    s_.device_open = false;
    return 0;
  }

  int SetApplicationState(int) override {
    std::lock_guard lock(s_.mu);
    return s_.Fails("state") ? -1 : 0;
  }

  int CallDeviceSpecific(int id, const char* function, int* result) override {
    std::lock_guard lock(s_.mu);
    if (s_.Fails("push") || !Usable(id) || std::strcmp(function, kPushFunction) != 0) return -1;
    *result = s_.Fails("push_result") ? 1 : 0;
    return 0;
  }

  void Broadcast(int, int) override {}

  int ReadStart(int id, int) override {
    ImageCall running(s_, "read_start");
    std::lock_guard lock(s_.mu);
    if (s_.Fails("read_start") || !Usable(id)) return -1;
    // Zeroed first, so a missing or short input.img leaves the remaining bytes at 0.
    std::memset(s_.input, 0, sizeof s_.input);
    std::ifstream in(s_.File("input.img"), std::ios::binary);
    if (in) in.read(reinterpret_cast<char*>(s_.input), sizeof s_.input);
    return 0;
  }

  int ReadBytes(int id, int, uint32_t offset, uint32_t count, uint8_t* dst) override {
    ImageCall running(s_, "read");
    std::lock_guard lock(s_.mu);
    // Written as count > kImageBytes − offset so that offset + count cannot wrap in 32 bits; e.g.
    // offset 4000 with count 200 fails, since 200 > 96.
    if (s_.Fails("read") || !Usable(id) || offset > kImageBytes || count > kImageBytes - offset) {
      return -1;
    }
    std::memcpy(dst, s_.input + offset, count);
    return 0;
  }

  int ReadEnd(int id, int) override {
    ImageCall running(s_, "read_end");
    std::lock_guard lock(s_.mu);
    return s_.Fails("read_end") || !Usable(id) ? -1 : 0;
  }

  int WriteStart(int id, int) override {
    ImageCall running(s_, "write_start");
    std::lock_guard lock(s_.mu);
    return s_.Fails("write_start") || !Usable(id) ? -1 : 0;
  }

  int WriteBytes(int id, int, uint32_t offset, uint32_t count, const uint8_t* src) override {
    ImageCall running(s_, "write");
    std::lock_guard lock(s_.mu);
    if (s_.Fails("write") || !Usable(id) || offset > kImageBytes || count > kImageBytes - offset) {
      return -1;
    }
    std::memcpy(s_.output + offset, src, count);
    return 0;
  }

  int WriteEnd(int id, int) override {
    ImageCall running(s_, "write_end");
    std::lock_guard lock(s_.mu);
    if (s_.Fails("write_end") || !Usable(id)) return -1;
    // Write a new file and rename it, so readers never see half an image.
    const std::string path = s_.File("output.img");
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // A short write counts as failure and leaves output.img as it was.
    const bool ok = write(fd, s_.output, sizeof s_.output) == ssize_t(sizeof s_.output);
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) return -1;
    return 0;
  }

  void End() override {
    // End also drops config_loaded, so Init must run again before the device is listed.
    RefuseCloseUnderACall(s_);
    std::lock_guard lock(s_.mu);
    s_.device_open = false;
    s_.config_loaded = false;
  }

 private:
  // Needs both the id and a prior successful OpenDevice; after CloseDevice or End every image call
  // fails.
  bool Usable(int id) const { return id == kDeviceId && s_.device_open; }
  Standin::State& s_;
};

}  // namespace

std::unique_ptr<Dal> MakeStandinDal(Standin::State& state) {
  return std::make_unique<StandinDal>(state);
}

}  // namespace kelva::platform

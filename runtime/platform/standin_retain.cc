/*
 * Backs RetainMemory with retain.img in the Standin directory, mapped shared so that writes reach
 * the file. Open maps it once, and Close flushes and unmaps it.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/platform/standin_state.h"

namespace kelva::platform {
namespace {

// The retain memory is a file of fixed size mapped shared, so what the
// runtime writes survives the process like battery-backed memory would.
class StandinRetain final : public RetainMemory {
 public:
  explicit StandinRetain(Standin::State& s) : s_(s) {}

  bool Open() override {
    {
      std::lock_guard lock(s_.mu);
      if (s_.Fails("retain_open")) return false;
    }
    // Already mapped: a second Open neither remaps nor resets the contents.
    if (data_) return true;
    const int fd = open(s_.File("retain.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    // An existing file of another size, or a new empty one, is set to exactly kRetainBytes; any
    // bytes added are zero.
    if (fstat(fd, &st) != 0 || (st.st_size != off_t(kRetainBytes) && ftruncate(fd, kRetainBytes) != 0)) {
      close(fd);
      return false;
    }
    void* p = mmap(nullptr, kRetainBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid on its own, so the descriptor is not needed after mmap.
    close(fd);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(p);
    return true;
  }

  uint8_t* data() override { return data_; }
  size_t size() const override { return data_ ? kRetainBytes : 0; }

  void Close() override {
    if (!data_) return;
    msync(data_, kRetainBytes, MS_SYNC);
    munmap(data_, kRetainBytes);
    data_ = nullptr;
  }

 private:
  Standin::State& s_;
  uint8_t* data_ = nullptr;
};

}  // namespace

std::unique_ptr<RetainMemory> MakeStandinRetain(Standin::State& state) {
  return std::make_unique<StandinRetain>(state);
}

}  // namespace kelva::platform

#include "app/program/carried.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "kelva_embed/runtime.h"

namespace kelva::app::program {
namespace {

std::string_view Carried(std::string_view name) {
  const embed::File* f = embed::runtime::Find(name);
  return f ? f->data : std::string_view();
}

}  // namespace

std::string_view RuntimeManifest() { return Carried("manifest.json"); }
std::string_view RuntimeProgram() { return Carried("cropctlbasic"); }

namespace {

struct Range {
  uintptr_t begin, end;
  bool inside = false;
};

// Whether the range lies in a read-only loaded segment of the program
// itself: its pages are the program file's, never written, so dropping them
// loses nothing. Anything else (the heap, a written page) would be lost.
int InReadOnlySegment(dl_phdr_info* info, size_t, void* data) {
  auto* r = static_cast<Range*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    if (r->begin >= begin && r->end <= begin + ph.p_memsz) {
      r->inside = true;
      return 1;
    }
  }
  return 1;  // the first object is the program; its libraries carry nothing of ours
}

}  // namespace

bool ReleaseCarried(std::string_view data) {
  if (data.empty()) return false;
  Range r{reinterpret_cast<uintptr_t>(data.data()), reinterpret_cast<uintptr_t>(data.data()) + data.size()};
  dl_iterate_phdr(InReadOnlySegment, &r);
  if (!r.inside) return false;
  // Only whole pages inside the range: its neighbours may be in use.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t begin = (r.begin + page - 1) & ~(page - 1);
  uintptr_t end = r.end & ~(page - 1);
  if (end <= begin) return true;
  return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0;
}

}  // namespace kelva::app::program

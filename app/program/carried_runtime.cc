#include "app/program/carried.h"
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

}  // namespace kelva::app::program

/*
 * Answers lookups in the embedded file tables: each result views the table's data, and a missing
 * file gives nullopt, an error or an empty view.
 */
#include "app/program/carried.h"

#include "kelva_embed/frontend.h"
#include "kelva_embed/webpackage.h"

namespace kelva::app::program {

std::optional<std::string_view> FrontendAsset(std::string_view path) {
  const embed::File* f = embed::frontend::Find(path);
  if (f == nullptr) return std::nullopt;
  return f->data;
}

base::Error CheckFrontend() {
  if (embed::frontend::Find("index.html") == nullptr) {
    return base::Error("frontend/dist: index.html is not carried by this build");
  }
  return {};
}

std::string_view WebPackage() {
  // A build without the package gives an empty view rather than an error, so callers must check
  // for emptiness.
  const embed::File* f = embed::webpackage::Find("kelva-web.tar.gz");
  return f ? f->data : std::string_view();
}

}  // namespace kelva::app::program

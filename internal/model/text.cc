/*
 * Checks and repairs the UTF-8 of JSON values. HasValidText walks strings, array elements and
 * object keys and values recursively. ValidText rebuilds only values that fail that check.
 * DumpJSON writes text and replaces bad bytes rather than failing.
 */
#include "internal/model/text.h"

#include "internal/base/format.h"

namespace kelva::model {

bool HasValidText(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return base::IsValidUTF8(j.get_ref<const std::string&>());
    case Json::value_t::array:
      for (const Json& v : j) {
        if (!HasValidText(v)) return false;
      }
      return true;
    case Json::value_t::object:
      for (const auto& [key, v] : j.items()) {
        if (!base::IsValidUTF8(key) || !HasValidText(v)) return false;
      }
      return true;
    default:
      return true;
  }
}

Json ValidText(Json j) {
  // An already valid value is returned as it is. The recursive calls below repeat this check for
  // each element, so valid parts are moved through unchanged.
  if (HasValidText(j)) return j;
  switch (j.type()) {
    case Json::value_t::string:
      return Json(base::ValidUTF8(j.get_ref<const std::string&>()));
    case Json::value_t::array:
      for (Json& v : j) v = ValidText(std::move(v));
      return j;
    case Json::value_t::object: {
      // Rebuilt so that a repaired key keeps its place.
      Json out = Json::object();
      // Two keys that differ only in their bad bytes can repair to the same text, and the later
      // one then overwrites the earlier.
      for (auto& [key, v] : j.items()) out[base::ValidUTF8(key)] = ValidText(std::move(v));
      return out;
    }
    default:
      return j;
  }
}

std::string DumpJSON(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace kelva::model

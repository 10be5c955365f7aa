/*
 * Fills Settings from build-time macros; a test release build may replace the page, when that
 * macro is non-empty, and adds a CA.
 */
#include "internal/release/settings.h"

namespace kelva::release {

Settings BuiltIn() {
  Settings s{KELVA_RELEASE_PUBLIC_KEY, KELVA_DOWNLOADS_PAGE, ""};
#if defined(KELVA_TEST_RELEASE_BUILD)
  if (std::string page = KELVA_TEST_RELEASE_PAGE; !page.empty()) s.DownloadsPage = page;
  s.ExtraCA = KELVA_TEST_RELEASE_CA;
#endif
  return s;
}

}  // namespace kelva::release

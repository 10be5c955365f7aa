#include "runtime/platform/standin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "runtime/log/test_db.h"

namespace kelva::platform {
namespace {
}  // namespace
}  // namespace kelva::platform

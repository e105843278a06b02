// The converters' shared scaffolding: where the board's data lies on each
// drive the environment can name.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lib/converter.h"

using namespace stormhold;

namespace {

TEST(ConverterPaths, DataPathFollowsTheCurrentDrive) {
  struct Case {
    const char* drive;  // STORMHOLD_DRIVE, or unset
    const char* root;
  };
  // clang-format off
  const Case cases[] = {
      {nullptr, "C:\\"},
      {"D",     "D:\\"},
      {"d:",    "D:\\"},
      {"Z",     "Z:\\"},
      {"A",     "A:\\"},
      {"DD",    "C:\\"},  // not a drive: the default
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive == nullptr ? "unset" : c.drive);
    if (c.drive == nullptr) {
      ::unsetenv("STORMHOLD_DRIVE");
    } else {
      ::setenv("STORMHOLD_DRIVE", c.drive, 1);
    }
    const std::string root = c.root;
    EXPECT_EQ(DrivePath(), root);
    EXPECT_EQ(DataDir(), root + "bbs\\sys_use\\data");
    EXPECT_EQ(DataPath(), root + "bbs\\sys_use\\data\\");
  }
  ::unsetenv("STORMHOLD_DRIVE");
}

}  // namespace

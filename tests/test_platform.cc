#include <gtest/gtest.h>
#include "platform/syscalls.h"
TEST(Platform, Placeholder) { ResetSysCalls(); }

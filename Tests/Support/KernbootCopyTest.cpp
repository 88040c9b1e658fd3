// The Kernboot copy of the library names its own module in assertion lines.
#include <gtest/gtest.h>

#include "Support/Debug.h"
#include "Tests/Support/SerialCapture.h"

namespace {

TEST(KernbootCopy, AssertionLinesNameKernboot) {
  ArchHostReset();
  support_test::AssertionCatcher catcher;
  support_test::SerialCapture serial;
  AssertFailed("Boot.cpp", 7, "Kernel != ((void *) 0)");
  EXPECT_EQ(serial.Text(), "ASSERT [Kernboot] Boot.cpp(7): Kernel != ((void *) 0)\r\n");
  EXPECT_EQ(catcher.Count(), 1u);
}

}  // namespace

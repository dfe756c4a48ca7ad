// gtest main for the tests that run inside the sandbox: enters it first and
// reports the whole binary as skipped (exit status 77) when it cannot.
#include <gtest/gtest.h>

#include "tests/sandbox.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no sandbox.
  if (!GTEST_FLAG_GET(list_tests) && !sandbox::Enter()) return 77;
  return RUN_ALL_TESTS();
}

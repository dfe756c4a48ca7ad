// The process identity as the switches read it: every supplementary group,
// however long the list, and comparisons that ignore the groups' order.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/linux/identity_switch.h"

namespace {

using TEXT_EDITOR::Process_Identity;

// Runs fnCheck in a child process that has the groups given (the test's
// own process keeps its groups); the child's exit status: 0 when every
// check held.
template <typename Fn>
int In_Child_With_Groups(const std::vector<gid_t> &vecGroups, Fn fnCheck) {
  const pid_t idChild = fork();
  if (idChild == 0) {
    if (setgroups(vecGroups.size(), vecGroups.data()) != 0) _exit(100);
    _exit(fnCheck());
  }
  int iStatus = 0;
  if (idChild < 0 || waitpid(idChild, &iStatus, 0) != idChild) return -1;
  return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

TEST(IdentityTest, CurrentIdentityReadsEveryGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set the groups";
  // Around the length that one call reads, and far past it.
  for (size_t nGroups : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{300}}) {
    SCOPED_TRACE(nGroups);
    std::vector<gid_t> vecGroups;
    for (size_t i = 0; i < nGroups; ++i) vecGroups.push_back(static_cast<gid_t>(50000 + 7 * i));
    const int iStatus = In_Child_With_Groups(vecGroups, [&] {
      Process_Identity oNow;
      if (TEXT_EDITOR::Current_Identity(oNow) != 0) return 1;
      std::vector<gid_t> vecRead = oNow.vecGroups;
      std::sort(vecRead.begin(), vecRead.end());
      if (vecRead != vecGroups) return 2;
      if (oNow.idUser != geteuid() || oNow.idGroup != getegid()) return 3;
      return TEXT_EDITOR::Is_Current_Identity(oNow) ? 0 : 4;
    });
    EXPECT_EQ(iStatus, 0);
  }
}

TEST(IdentityTest, SameIdentityIgnoresTheGroupsOrderAndRepeats) {
  struct Case {
    Process_Identity oA;
    Process_Identity oB;
    bool bSame;
  } aCases[] = {
      {{1000, 1000, {1000, 20, 5}}, {1000, 1000, {5, 1000, 20}}, true},
      {{1000, 1000, {20, 20, 5}}, {1000, 1000, {5, 20}}, true},
      {{1000, 1000, {}}, {1000, 1000, {}}, true},
      {{1000, 1000, {20}}, {1000, 1000, {21}}, false},
      {{1000, 1000, {20}}, {1000, 1000, {20, 21}}, false},
      {{1000, 1000, {20}}, {1001, 1000, {20}}, false},
      {{1000, 1000, {20}}, {1000, 1001, {20}}, false},
      {{0, 0, {0}}, {0, 0, {}}, false},
  };
  for (const Case &tCase : aCases) {
    EXPECT_EQ(TEXT_EDITOR::Same_Identity(tCase.oA, tCase.oB), tCase.bSame)
        << tCase.oA.idUser << " " << tCase.oB.idUser;
    EXPECT_EQ(TEXT_EDITOR::Same_Identity(tCase.oB, tCase.oA), tCase.bSame);
  }
}

}  // namespace

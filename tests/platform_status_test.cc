// The words a failed operation's status gives for its reason and step, as a
// save with details=1 and the saves' log line say them.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/status.h"

namespace {

using TEXT_EDITOR::Save_Step;
using TEXT_EDITOR::Status;

struct Reason_Case {
  const char *pszWhat;
  Status tStatus;
  const char *pszReason;
  const char *pszStep;
};

TEST(StatusTest, ReasonAndStepOfAFailure) {
  const Reason_Case aCases[] = {
      // The program's own failure, with the errno that caused it.
      {"full volume", {kResultFailed, ENOSPC, Save_Step::kWrite}, "no space", "write"},
      {"read-only file system",
       {kResultFailed, EROFS, Save_Step::kCreate},
       "read-only file system",
       "create"},
      {"i/o error at the flush", {kResultFailed, EIO, Save_Step::kFlush}, "i/o error", "flush"},
      {"quota at the rename", {kResultFailed, EDQUOT, Save_Step::kRename}, "quota", "rename"},
      {"share's permissions",
       {kResultFailed, EPERM, Save_Step::kFixUp},
       "permission denied",
       "fix-up"},
      // The errno, where there is one, says more than a negated errno result.
      {"errno over result", {-EACCES, EIO, Save_Step::kNone}, "i/o error", ""},
      // Only a result code: a negated errno, or one of the program's own.
      {"quota", {-EDQUOT, 0, Save_Step::kNone}, "quota", ""},
      {"refused", {-EACCES, 0, Save_Step::kNone}, "permission denied", ""},
      {"i/o error", {-EIO, 0, Save_Step::kNone}, "i/o error", ""},
      {"in use", {kResultInUse, 0, Save_Step::kNone}, "in use", ""},
      {"changed", {kResultChanged, 0, Save_Step::kLock}, "changed", "lock"},
      {"no conversion", {kResultNoConversion, 0, Save_Step::kNone}, "other", ""},
      {"failed, cause unknown", {kResultFailed, 0, Save_Step::kNone}, "other", ""},
      {"an errno without words", {kResultFailed, EXDEV, Save_Step::kKeep}, "other", "keep"},
      {"success", {0, 0, Save_Step::kNone}, "", ""},
  };
  for (const Reason_Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    EXPECT_STREQ(TEXT_EDITOR::Status_Reason(tCase.tStatus), tCase.pszReason);
    EXPECT_STREQ(TEXT_EDITOR::Save_Step_Name(tCase.tStatus.eStep), tCase.pszStep);
  }
}

}  // namespace

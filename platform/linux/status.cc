/*
 * Turns a failed save's step and a Status into fixed English words, through a switch for the step
 * and, for the reason, the program's own result codes first and then a table search by errno. The
 * returned pointers are string literals, so callers never free them.
 */
#include "platform/status.h"

#include <cerrno>

namespace TEXT_EDITOR {

const char *Save_Step_Name(Save_Step eStep) {
  switch (eStep) {
    case Save_Step::kNone:
      return "";
    case Save_Step::kTarget:
      return "target";
    case Save_Step::kCheck:
      return "check";
    case Save_Step::kLock:
      return "lock";
    case Save_Step::kCreate:
      return "create";
    case Save_Step::kWrite:
      return "write";
    case Save_Step::kFlush:
      return "flush";
    case Save_Step::kKeep:
      return "keep";
    case Save_Step::kRename:
      return "rename";
    case Save_Step::kFixUp:
      return "fix-up";
  }
  return "";
}

namespace {

struct Errno_Reason {
  int iErrno;
  const char *pszReason;
};

// Several errnos share one wording, such as EACCES and EPERM; an errno without a row here is
// reported as "other".
constexpr Errno_Reason kErrnoReasons[] = {
    {ENOSPC, "no space"},
    {EDQUOT, "quota"},
    {EROFS, "read-only file system"},
    {EIO, "i/o error"},
    {ETXTBSY, "in use"},
    {EBUSY, "in use"},
    {EACCES, "permission denied"},
    {EPERM, "permission denied"},
    {ENOMEM, "no memory"},
    {EFBIG, "file too large"},
    {E2BIG, "file too large"},
    {ENAMETOOLONG, "name too long"},
    {ENOENT, "not found"},
    {ENOTDIR, "not found"},
};

}  // namespace

const char *Status_Reason(const Status &tStatus) {
  if (tStatus.Ok()) return "";
  // Tested before the errno, so these two outcomes keep their own word even when iErrno is set.
  if (tStatus.iResult == kResultInUse) return "in use";
  if (tStatus.iResult == kResultChanged) return "changed";
  // A recorded errno wins: -161 with EDQUOT gives "quota". Without one, a result of -ENOSPC is
  // negated to ENOSPC and gives "no space", while -161 or -153 alone becomes 0, which matches no
  // row.
  const int iErrno = tStatus.iErrno != 0 ? tStatus.iErrno
                     : tStatus.iResult < 0 && tStatus.iResult > -4096 &&
                             tStatus.iResult != kResultFailed &&
                             tStatus.iResult != kResultNoConversion
                         ? -tStatus.iResult
                         : 0;
  for (const Errno_Reason &tReason : kErrnoReasons) {
    if (tReason.iErrno == iErrno) return tReason.pszReason;
  }
  return "other";
}

}  // namespace TEXT_EDITOR

// The targets of the shares' files: found once from an absolute path,
// walked beneath the share's folder. See platform/share_target.h.
#include "platform/share_target.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/linux/beneath.h"
#include "platform/linux/setup_notice.h"
#include "platform/linux/smb_conf.h"

namespace TEXT_EDITOR {

namespace {

// It ends before the digits, so a prefix match alone also takes "/volumes/a", which Volume_Of_Path
// then rejects.
constexpr char kVolumePrefix[] = "/volume";

}  // namespace

// "/volume12/a" gives 12, while "/volume", "/volume0", "/volume01" and "/volume1x" give -EINVAL.
int Volume_Of_Path(const char *pszPath) {
  const size_t cbPrefix = sizeof kVolumePrefix - 1;
  if (pszPath == nullptr || strncmp(pszPath, kVolumePrefix, cbPrefix) != 0) return -EINVAL;
  const char *p = pszPath + cbPrefix;
  // A decimal number from 1, without leading zeros.
  if (*p < '1' || *p > '9') return -EINVAL;
  constexpr long kMaxVolume = 1000000;
  long nVolume = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    nVolume = nVolume * 10 + (*p - '0');
    // Checking after each digit keeps the product small, so a long run of digits cannot overflow
    // nVolume; 1000000 itself still passes.
    if (nVolume > kMaxVolume) return -EINVAL;
  }
  if (*p != '\0' && *p != '/') return -EINVAL;
  return static_cast<int>(nVolume);
}

// The result is that of Find_Share_Of alone. A path off the volumes is no error here: idVolume
// then holds -EINVAL.
int Prepare_Share_Target(const char *pszPath, Share_Target &tTarget) {
  if (pszPath == nullptr || pszPath[0] != '/') return -EACCES;
  tTarget.strPath = pszPath;
  tTarget.bOnVolume = strncmp(pszPath, kVolumePrefix, sizeof kVolumePrefix - 1) == 0;
  tTarget.idVolume = Volume_Of_Path(pszPath);
  return Find_Share_Of(pszPath, tTarget);
}

int Walk_To_Share_Target(Share_Target &tTarget, Target_End eEnd) {
  Walk_Outcome tOutcome;
  const int fd = Walk_Target(
      tTarget, eEnd == Target_End::kEntry ? Walk_End::kParent : Walk_End::kParentOfTarget, 0,
      tOutcome);
  // Set before the error return, so the caller learns of a link even when the walk fails.
  tTarget.bLink = tOutcome.bLink;
  if (fd < 0) return fd;
  tTarget.oParent.Reset(fd);
  // A name longer than a path of a share may be has no entry.
  if (tOutcome.strLeaf.size() >= static_cast<size_t>(kPathRoom)) {
    // oParent already owns fd, so it is closed through its owner; tTarget.strLeaf keeps its
    // earlier value.
    tTarget.oParent.Close();
    return -ENAMETOOLONG;
  }
  tTarget.strLeaf.swap(tOutcome.strLeaf);
  return 0;
}

int Open_Share_Target_Entry(const Share_Target &tFolder, const char *pszName, int iFlags) {
  if (pszName == nullptr) return -EINVAL;
  Share_Target tEntry;
  tEntry.iShare = tFolder.iShare;
  tEntry.fdFolder = tFolder.fdFolder;
  tEntry.iFolderError = tFolder.iFolderError;
  // With strRest "a/b" and the name "c" the walk goes to "a/b/c"; an empty strRest must not add a
  // leading slash.
  tEntry.strRest = tFolder.strRest.empty() ? pszName : tFolder.strRest + "/" + pszName;
  Walk_Outcome tOutcome;
  return Walk_Target(tEntry, Walk_End::kOpen, iFlags, tOutcome);
}

int Open_Share_Target_File(Share_Target &tTarget, int iFlags) {
  Walk_Outcome tOutcome;
  const int fd = Walk_Target(tTarget, Walk_End::kOpen, iFlags, tOutcome);
  tTarget.bLink = tOutcome.bLink;
  return fd;
}

// Without a share or a name there is no rule to apply, and the answer is false.
bool Share_Target_Vetoes(const Share_Target &tFolder, const char *pszName) {
  const Smb_Share *ptShare = Target_Share(tFolder);
  return ptShare != nullptr && pszName != nullptr && Is_Vetoed(*ptShare, pszName, strlen(pszName));
}

bool Share_Target_Marks_Hidden(const Share_Target &tFolder, const char *pszName) {
  const Smb_Share *ptShare = Target_Share(tFolder);
  return ptShare != nullptr && pszName != nullptr &&
         Is_Marked_Hidden(*ptShare, pszName, strlen(pszName));
}

int Share_Target_Volume(const Share_Target &tTarget) {
  // A negative idVolume is an error code, which is passed on without a check of a volume.
  if (tTarget.idVolume > 0) Check_Volume_Temp_Folder(tTarget.idVolume);
  return tTarget.idVolume;
}

}  // namespace TEXT_EDITOR

// The request's shares and the walk beneath a share's folder. See beneath.h.
#include "platform/linux/beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/access.h"
#include "platform/fd_owner.h"
#include "platform/linux/request_context.h"
#include "platform/linux/setup_notice.h"

namespace TEXT_EDITOR {

namespace {

constexpr int kMaxLinks = 40;

Share_Config &Config() { return Current_Context().Config(); }

bool Same_Time(const struct timespec &tA, const struct timespec &tB) {
  return tA.tv_sec == tB.tv_sec && tA.tv_nsec == tB.tv_nsec;
}

// Whether the file is the one the configuration was read from, unchanged.
bool Same_File(const struct stat &tWas, const struct stat &tNow) {
  return tWas.st_dev == tNow.st_dev && tWas.st_ino == tNow.st_ino && tWas.st_size == tNow.st_size &&
         Same_Time(tWas.st_mtim, tNow.st_mtim) && Same_Time(tWas.st_ctim, tNow.st_ctim);
}

// Whether every file the configuration included is as it was read (still
// missing where it was missing).
// Whether a reading made for oRead serves oNow as well: the substitutions
// of a reading (%U, %G, %H, %I, ...) are the client's.
bool Same_Client(const Smb_Client &oRead, const Smb_Client &oNow) {
  return oRead.strUser == oNow.strUser && oRead.vecGroups == oNow.vecGroups &&
         oRead.strPrimaryGroup == oNow.strPrimaryGroup && oRead.strHome == oNow.strHome &&
         oRead.strAddr == oNow.strAddr;
}

bool Same_Included(const std::vector<Smb_Conf_File> &vecIncluded) {
  for (const Smb_Conf_File &tFile : vecIncluded) {
    struct stat tNow;
    const bool bExists = stat(tFile.strPath.c_str(), &tNow) == 0;
    if (bExists != tFile.bExists || (bExists && !Same_File(tFile.tStat, tNow))) return false;
  }
  return true;
}

// The part of strPath below strFolder, both absolute and taken component by
// component; false when strFolder is not a whole-component prefix.
bool Rest_Below(const std::string &strFolder, const std::string &strPath, std::string *pstrRest) {
  std::vector<std::string> vecFolder = Path_Components(strFolder);
  std::vector<std::string> vecPath = Path_Components(strPath);
  if (vecPath.size() < vecFolder.size()) return false;
  for (size_t i = 0; i < vecFolder.size(); ++i) {
    if (vecFolder[i] != vecPath[i]) return false;
  }
  pstrRest->clear();
  for (size_t i = vecFolder.size(); i < vecPath.size(); ++i) {
    if (!pstrRest->empty()) *pstrRest += '/';
    *pstrRest += vecPath[i];
  }
  return true;
}

// The open folder of a share. Outside a request it is opened again when the
// one held was removed; a request keeps the folder it opened first.
int Folder_Descriptor(size_t iShare) {
  Request_Context &oContext = Current_Context();
  Share_Config &oConfig = oContext.Config();
  Share_Folder &oFolder = oConfig.vecFolders[iShare];
  if (oFolder.fd >= 0) {
    struct stat tStat;
    if (oContext.Serving() || (fstat(oFolder.fd, &tStat) == 0 && tStat.st_nlink > 0)) {
      return oFolder.fd;
    }
    close(oFolder.fd);
    oFolder.fd = -1;
  }
  const std::string &strPath = oConfig.vecShares[iShare].strPath;
  int fd = open(strPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // The folder's path with its links resolved, as the kernel names the
  // folder just opened: the path is not looked up a second time.
  char szProc[64];
  snprintf(szProc, sizeof szProc, "/proc/self/fd/%d", fd);
  char szReal[PATH_MAX];
  const ssize_t cbReal = readlink(szProc, szReal, sizeof szReal - 1);
  oFolder.strReal =
      cbReal > 0 && szReal[0] == '/' ? std::string(szReal, static_cast<size_t>(cbReal)) : strPath;
  oFolder.fd = fd;
  return fd;
}

// The target of a symbolic link: of the link opened as fdLink (O_PATH), or
// of the entry pszName in fdDir.
int Read_Link(int fdDir, const char *pszName, std::string *pstrTarget) {
  char szTarget[PATH_MAX];
  ssize_t cbTarget = readlinkat(fdDir, pszName, szTarget, sizeof szTarget);
  if (cbTarget < 0) return -errno;
  if (static_cast<size_t>(cbTarget) >= sizeof szTarget) return -ENAMETOOLONG;
  pstrTarget->assign(szTarget, static_cast<size_t>(cbTarget));
  return 0;
}

// The directories of a walk, from the share's folder up. The lower ones
// may be borrowed (the folder, which the configuration owns, and the
// directories of a way the request context keeps); the walk owns those it
// opens above them.
class Dir_Stack {
 public:
  explicit Dir_Stack(const std::vector<int> &vecBorrowed)
      : m_vecFds(vecBorrowed), m_nBorrowed(vecBorrowed.size()) {}
  ~Dir_Stack() {
    while (m_vecFds.size() > 1) Pop();
  }
  Dir_Stack(const Dir_Stack &) = delete;
  Dir_Stack &operator=(const Dir_Stack &) = delete;

  int Top() const { return m_vecFds.back(); }
  bool At_Folder() const { return m_vecFds.size() == 1; }
  void Push(int fd) { m_vecFds.push_back(fd); }
  void Pop() {
    if (m_vecFds.size() > m_nBorrowed) {
      close(m_vecFds.back());
    } else {
      --m_nBorrowed;
    }
    m_vecFds.pop_back();
  }
  void Back_To_Folder() {
    while (m_vecFds.size() > 1) Pop();
  }
  // The top directory as a descriptor of the caller's own.
  int Release_Top() {
    if (m_vecFds.size() <= m_nBorrowed) {
      int fd = fcntl(Top(), F_DUPFD_CLOEXEC, 0);
      return fd < 0 ? -errno : fd;
    }
    int fd = m_vecFds.back();
    m_vecFds.pop_back();
    return fd;
  }
  // Every directory, for a way that is kept: the walk owns none of them
  // afterwards.
  std::vector<int> Hand_Over() {
    m_nBorrowed = m_vecFds.size();
    return m_vecFds;
  }

 private:
  std::vector<int> m_vecFds;
  size_t m_nBorrowed;
};

// Result of Open_Last for a symbolic link, whose target is to be walked.
constexpr int kFollowLink = INT_MIN;
// Results of a step on the way up to a path's last component: a name that
// "veto files" hides (not there for an open, refused for a save), and the
// end of the components to walk.
constexpr int kVetoedName = INT_MIN + 1;
constexpr int kWayEnds = INT_MIN + 2;

// Opens the entry pszName of fdDir with iFlags, or gives the target of the
// symbolic link found there (result kFollowLink). Anything but a regular
// file or a directory is refused with -EINVAL before it is opened for more
// than its name (O_PATH), so a named pipe or a device is never opened; the
// entry opened is the very one that was looked at, or the step is made
// again.
int Open_Last(int fdDir, const char *pszName, int iFlags, std::string *pstrTarget) {
  constexpr int kAttempts = 16;
  for (int iAttempt = 0; iAttempt < kAttempts; ++iAttempt) {
    Fd_Owner oPath(openat(fdDir, pszName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (oPath.Get() < 0) return -errno;
    struct stat tPath;
    if (fstat(oPath.Get(), &tPath) != 0) return -errno;
    if (S_ISLNK(tPath.st_mode)) {
      int iRet = Read_Link(oPath.Get(), "", pstrTarget);
      return iRet < 0 ? iRet : kFollowLink;
    }
    if ((iFlags & O_PATH) != 0) return oPath.Take();
    oPath.Close();
    if (!S_ISREG(tPath.st_mode) && !S_ISDIR(tPath.st_mode)) return -EINVAL;
    Fd_Owner oFile(openat(fdDir, pszName, iFlags | O_NOFOLLOW | O_CLOEXEC));
    if (oFile.Get() < 0) {
      if (errno == ELOOP) continue;  // swapped for a link meanwhile
      return -errno;
    }
    struct stat tOpened;
    if (fstat(oFile.Get(), &tOpened) != 0) return -errno;
    if (tOpened.st_dev == tPath.st_dev && tOpened.st_ino == tPath.st_ino) return oFile.Take();
  }
  return -EAGAIN;
}

// One walk beneath a share's folder: where it stands (oDirs), what is still
// to walk (vecPending, the next component last) and how many links it
// followed.
struct Walk {
  const Smb_Share &oShare;
  const std::string &strReal;  // the share's folder with its links resolved
  Dir_Stack &oDirs;
  std::vector<std::string> vecPending;
  int nLinks = 0;
  bool bOutside = false;
  bool bLink = false;  // a link in the last place was followed
};

// Walks tWalk.vecPending. bToDirectory: every component is a directory to
// step into, and the walk stops, with kWayEnds, where the components end;
// a vetoed name gives kVetoedName. Otherwise the last component is treated
// as eEnd says (see Walk_Beneath) and the result is Walk_Beneath's.
int Step(Walk &tWalk, bool bToDirectory, Walk_End eEnd, int iFlags, std::string *pstrLeaf) {
  Dir_Stack &oDirs = tWalk.oDirs;
  Request_Context &oContext = Current_Context();
  while (!tWalk.vecPending.empty()) {
    // The request's budget of steps spent: the walk ends as one with too
    // many links does.
    if (!oContext.Take_Walk_Step()) return -ELOOP;
    const std::string strName = tWalk.vecPending.back();
    tWalk.vecPending.pop_back();
    if (strName == ".") continue;
    if (strName == "..") {
      if (oDirs.At_Folder()) {
        tWalk.bOutside = true;
        return -EACCES;
      }
      oDirs.Pop();
      continue;
    }
    // A vetoed name is not there; a save to it is refused.
    if (Is_Vetoed(tWalk.oShare, strName.data(), strName.size())) {
      return bToDirectory ? kVetoedName : eEnd == Walk_End::kOpen ? -ENOENT : -EACCES;
    }
    const bool bLast = !bToDirectory && tWalk.vecPending.empty();
    std::string strTarget;
    if (bLast && eEnd == Walk_End::kParent) {
      if (pstrLeaf != nullptr) *pstrLeaf = strName;
      return oDirs.Release_Top();
    }
    if (bLast && eEnd == Walk_End::kParentOfTarget) {
      // A link here: its target is walked on; anything else (or nothing)
      // is the name sought.
      Fd_Owner oEntry(openat(oDirs.Top(), strName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat tStat;
      if (oEntry.Get() < 0 || fstat(oEntry.Get(), &tStat) != 0 || !S_ISLNK(tStat.st_mode)) {
        if (pstrLeaf != nullptr) *pstrLeaf = strName;
        return oDirs.Release_Top();
      }
      int iRet = Read_Link(oEntry.Get(), "", &strTarget);
      if (iRet < 0) return iRet;
      tWalk.bLink = true;
    } else if (bLast) {
      int iRet = Open_Last(oDirs.Top(), strName.c_str(), iFlags, &strTarget);
      if (iRet != kFollowLink) return iRet;
      tWalk.bLink = true;
    } else {
      Fd_Owner oEntry(openat(oDirs.Top(), strName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (oEntry.Get() < 0) return -errno;
      struct stat tStat;
      if (fstat(oEntry.Get(), &tStat) != 0) return -errno;
      if (S_ISDIR(tStat.st_mode)) {
        oDirs.Push(oEntry.Take());
        continue;
      }
      if (!S_ISLNK(tStat.st_mode)) return -ENOTDIR;
      int iRet = Read_Link(oEntry.Get(), "", &strTarget);
      if (iRet < 0) return iRet;
    }

    // A symbolic link: its target takes its place in the walk.
    if (++tWalk.nLinks > kMaxLinks || !oContext.Take_Walk_Step()) return -ELOOP;
    if (strTarget.empty()) return -ENOENT;
    if (strTarget[0] == '/') {
      std::string strBelow;
      if (!Rest_Below(tWalk.oShare.strPath, strTarget, &strBelow) &&
          !Rest_Below(tWalk.strReal, strTarget, &strBelow)) {
        tWalk.bOutside = true;
        return -EACCES;
      }
      strTarget.swap(strBelow);
      oDirs.Back_To_Folder();
    }
    std::vector<std::string> vecTarget = Path_Components(strTarget);
    tWalk.vecPending.insert(tWalk.vecPending.end(), vecTarget.rbegin(), vecTarget.rend());
  }
  if (bToDirectory) return kWayEnds;
  // The walk ended on a directory (the folder itself, or ".." last).
  if (eEnd != Walk_End::kOpen) return -EISDIR;
  int fd = openat(oDirs.Top(), ".", iFlags | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

// The way from the share's folder to the directory that holds the last of
// the components vecParent leads to, walked with the present identity, or
// the one the request walked before with it.
const Walked_Way *Way_To(size_t iShare, int fdFolder, const std::vector<std::string> &vecParent) {
  Request_Context &oContext = Current_Context();
  std::string strParent;
  for (const std::string &strPart : vecParent) {
    if (!strParent.empty()) strParent += '/';
    strParent += strPart;
  }
  const uid_t idWalker = geteuid();
  const Walked_Way *ptWay = oContext.Find_Way(iShare, strParent, idWalker);
  if (ptWay != nullptr) return ptWay;

  const Share_Config &oConfig = oContext.Config();
  std::unique_ptr<Walked_Way> upWay(new Walked_Way);
  upWay->iShare = iShare;
  upWay->strParent = strParent;
  upWay->idWalker = idWalker;
  Dir_Stack oDirs(std::vector<int>{fdFolder});
  Walk tWalk{oConfig.vecShares[iShare], oConfig.vecFolders[iShare].strReal, oDirs,
             std::vector<std::string>(vecParent.rbegin(), vecParent.rend())};
  const int iRet = Step(tWalk, true, Walk_End::kParent, 0, nullptr);
  upWay->iResult = iRet == kWayEnds ? 0 : iRet;
  upWay->bOutside = tWalk.bOutside;
  upWay->nLinks = tWalk.nLinks;
  upWay->vecDirs = oDirs.Hand_Over();
  return oContext.Keep_Way(std::move(upWay));
}

}  // namespace

const std::vector<Smb_Share> *Request_Shares() {
  Request_Context &oContext = Current_Context();
  Share_Config &oConfig = oContext.Config();
  // A request reads the configuration once: whatever happens to the file
  // meanwhile, all of the request follows that one reading.
  if (oContext.Serving() && oConfig.bLoaded && oConfig.bChecked) return &oConfig.vecShares;
  const char *pszFile = Smb_Conf_Path();
  struct stat tStat;
  if (stat(pszFile, &tStat) != 0) {
    // The user's identity may not see the file that the starting identity
    // read: that reading stands.
    const int iErr = errno;
    if (iErr == EACCES && oConfig.bLoaded && oConfig.strFile == pszFile) {
      oConfig.bChecked = true;
      return &oConfig.vecShares;
    }
    oConfig.Drop();
    Report_Setup_Fault(kFaultSmbConfUnreadable, pszFile, strerror(iErr));
    return nullptr;
  }
  if (oConfig.bLoaded && oConfig.strFile == pszFile && Same_File(oConfig.tFile, tStat) &&
      Same_Included(oConfig.vecIncluded) &&
      Same_Client(oConfig.oReadFor, oContext.Config_Client())) {
    oConfig.bChecked = true;
    return &oConfig.vecShares;
  }
  oConfig.Drop();
  std::vector<Smb_Share> vecShares;
  Smb_Conf_Reading tReading;
  tReading.oClient = oContext.Config_Client();
  oConfig.oReadFor = tReading.oClient;
  if (!Load_Smb_Conf(vecShares, &oConfig.oHomes, &oConfig.bHomes, &tReading)) return nullptr;
  oConfig.vecIncluded.swap(tReading.vecFiles);
  // Room for a home share, so that no share moves when one is added.
  vecShares.reserve(vecShares.size() + 1);
  oConfig.vecShares.swap(vecShares);
  oConfig.vecFolders.resize(oConfig.vecShares.size());
  oConfig.strFile = pszFile;
  oConfig.tFile = tStat;
  oConfig.bLoaded = true;
  oConfig.bChecked = true;
  return &oConfig.vecShares;
}

bool Serve_Home(const char *pName, size_t cbName, const char *pszUser) {
  Share_Config &oConfig = Config();
  if (Request_Shares() == nullptr || !oConfig.bHomes) return false;
  if (Find_Share_By_Name(oConfig.vecShares, pName, cbName) != nullptr) return false;
  Smb_Share oHome;
  if (!Home_Share(oConfig.oHomes, pName, cbName, pszUser, oHome)) return false;
  if (oConfig.bHomeServed) {
    Current_Context().Forget_Ways(oConfig.vecShares.size() - 1);
    Share_Folder &oFolder = oConfig.vecFolders.back();
    if (oFolder.fd >= 0) close(oFolder.fd);
    oConfig.vecFolders.pop_back();
    oConfig.vecShares.pop_back();
    if (oConfig.iRequestShare == static_cast<int>(oConfig.vecShares.size())) {
      oConfig.iRequestShare = -1;
    }
  }
  oConfig.vecShares.push_back(std::move(oHome));
  oConfig.vecFolders.emplace_back();
  oConfig.bHomeServed = true;
  return true;
}

void Set_Request_Share(const Smb_Share *ptShare) {
  Share_Config &oConfig = Config();
  oConfig.iRequestShare = -1;
  if (ptShare == nullptr || oConfig.vecShares.empty()) return;
  if (ptShare < oConfig.vecShares.data() ||
      ptShare >= oConfig.vecShares.data() + oConfig.vecShares.size()) {
    return;
  }
  oConfig.iRequestShare = static_cast<int>(ptShare - oConfig.vecShares.data());
}

const Smb_Share *Request_Share() {
  const Share_Config &oConfig = Config();
  if (!oConfig.bLoaded || oConfig.iRequestShare < 0 ||
      static_cast<size_t>(oConfig.iRequestShare) >= oConfig.vecShares.size()) {
    return nullptr;
  }
  return &oConfig.vecShares[static_cast<size_t>(oConfig.iRequestShare)];
}

const Smb_Share *Share_Holding(const char *pszPath) {
  if (pszPath == nullptr) return nullptr;
  const std::vector<Smb_Share> *pvecShares = Request_Shares();
  if (pvecShares == nullptr) return nullptr;
  const Share_Config &oConfig = Config();
  if (oConfig.iRequestShare >= 0) {
    const Smb_Share &oShare = (*pvecShares)[static_cast<size_t>(oConfig.iRequestShare)];
    std::string strRest;
    if (pszPath[0] == '/' && Rest_Below(oShare.strPath, pszPath, &strRest)) {
      return &oShare;
    }
  }
  return Find_Share_Holding(*pvecShares, pszPath);
}

// The walk, by example. Share [docs] at /volume1/docs, "veto files =
// /secret*/", and in it:
//   a.txt  sub/  sub/b.txt  link.txt -> a.txt  sub/up -> ..
//   in -> /volume1/docs/sub  out -> /etc  sub/esc -> ../..
//   loop -> loop  gone -> nowhere  fifo (a named pipe)
//
//   path beneath /volume1/docs  kOpen                 kParent           kParentOfTarget
//   (the folder itself)         the folder            -EISDIR           -EISDIR
//   a.txt                       a.txt                 docs, "a.txt"     docs, "a.txt"
//   link.txt                    a.txt                 docs, "link.txt"  docs, "a.txt", link
//   sub/up/a.txt                a.txt                 docs, "a.txt"     docs, "a.txt"
//   in/b.txt                    sub/b.txt (an absolute link inside the share goes on
//                               from the folder)
//   out/passwd                  -EACCES, outside      the same          the same
//   sub/esc/x                   -EACCES, outside (".." above the folder)
//   a.txt/x                     -ENOTDIR              the same          the same
//   loop                        -ELOOP (41 links)     docs, "loop"      -ELOOP
//   gone                        -ENOENT               docs, "gone"      docs, "nowhere", link
//   fifo                        -EINVAL (never opened; with O_PATH, its descriptor)
//   secret.txt, secret/x        -ENOENT               -EACCES           -EACCES
//   /volume1/other/a.txt        -EACCES, outside: no share holds it
//
// The way up to the directory that holds the last component (docs/sub for
// sub/b.txt) is walked once in a request for each identity: a second walk
// to a name in docs/sub as the same user starts at sub, and only the last
// step is taken again, at the moment of use.
int Walk_Beneath(const char *pszPath, Walk_End eEnd, int iFlags, std::string *pstrLeaf,
                 bool *pbOutside, bool *pbLink) {
  if (pbOutside != nullptr) *pbOutside = false;
  if (pbLink != nullptr) *pbLink = false;
  if ((iFlags & O_CREAT) != 0) return -EINVAL;
  Share_Target tTarget;
  int iRet = Prepare_Share_Target(pszPath, tTarget);
  if (iRet == -EACCES && pbOutside != nullptr) *pbOutside = true;
  if (iRet < 0) return iRet;
  Walk_Outcome tOutcome;
  iRet = Walk_Target(tTarget, eEnd, iFlags, tOutcome);
  if (pstrLeaf != nullptr && iRet >= 0) pstrLeaf->swap(tOutcome.strLeaf);
  if (tOutcome.bOutside && pbOutside != nullptr) *pbOutside = true;
  if (pbLink != nullptr) *pbLink = tOutcome.bLink;
  return iRet;
}

int Walk_Target(const Share_Target &tTarget, Walk_End eEnd, int iFlags, Walk_Outcome &tOutcome) {
  if ((iFlags & O_CREAT) != 0) return -EINVAL;
  if (tTarget.iFolderError < 0) return tTarget.iFolderError;
  const Share_Config &oConfig = Config();
  if (tTarget.iShare < 0 || static_cast<size_t>(tTarget.iShare) >= oConfig.vecShares.size() ||
      tTarget.fdFolder < 0) {
    return -EACCES;
  }
  const size_t iShare = static_cast<size_t>(tTarget.iShare);
  const int fdFolder = tTarget.fdFolder;

  // The way to the directory that holds the last component, walked once per
  // identity within a request; the last step is taken now.
  std::vector<std::string> vecParts = Path_Components(tTarget.strRest);
  std::vector<int> vecStart{fdFolder};
  int nLinks = 0;
  if (!vecParts.empty()) {
    const std::string strLast = vecParts.back();
    vecParts.pop_back();
    const Walked_Way *ptWay = Way_To(iShare, fdFolder, vecParts);
    if (ptWay->iResult < 0) {
      if (ptWay->bOutside) tOutcome.bOutside = true;
      if (ptWay->iResult != kVetoedName) return ptWay->iResult;
      return eEnd == Walk_End::kOpen ? -ENOENT : -EACCES;
    }
    vecStart = ptWay->vecDirs;
    nLinks = ptWay->nLinks;
    vecParts.assign(1, strLast);
  }
  Dir_Stack oDirs(vecStart);
  Walk tWalk{oConfig.vecShares[iShare], oConfig.vecFolders[iShare].strReal, oDirs,
             std::move(vecParts), nLinks};
  const int iRet = Step(tWalk, false, eEnd, iFlags, &tOutcome.strLeaf);
  if (tWalk.bOutside) tOutcome.bOutside = true;
  tOutcome.bLink = tWalk.bLink;
  return iRet;
}

int Find_Share_Of(const char *pszPath, Share_Target &tTarget) {
  const std::vector<Smb_Share> *pvecShares = Request_Shares();
  if (pvecShares == nullptr) return -EIO;
  const Smb_Share *ptShare = Share_Holding(pszPath);
  if (ptShare == nullptr || !Rest_Below(ptShare->strPath, pszPath, &tTarget.strRest)) {
    return -EACCES;
  }
  const size_t iShare = static_cast<size_t>(ptShare - pvecShares->data());
  tTarget.iShare = static_cast<int>(iShare);
  tTarget.iAclMode = ptShare->bInheritAcls ? ACL_MODE_ACL : ACL_MODE_UNIX;
  const int fdFolder = Folder_Descriptor(iShare);
  if (fdFolder < 0) {
    tTarget.iFolderError = fdFolder;
  } else {
    tTarget.fdFolder = fdFolder;
  }
  return 0;
}

const Smb_Share *Target_Share(const Share_Target &tTarget) {
  const Share_Config &oConfig = Config();
  if (!oConfig.bLoaded || tTarget.iShare < 0 ||
      static_cast<size_t>(tTarget.iShare) >= oConfig.vecShares.size()) {
    return nullptr;
  }
  return &oConfig.vecShares[static_cast<size_t>(tTarget.iShare)];
}

}  // namespace TEXT_EDITOR

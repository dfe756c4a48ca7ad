// The request's shares and the walk beneath a share's folder. See beneath.h.
#include "platform/linux/beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/linux/setup_notice.h"

namespace TEXT_EDITOR {

namespace {

constexpr int kMaxLinks = 40;

// One share's folder, opened when first used.
struct Folder {
  int fd = -1;
  std::string strReal;  // the folder's path with its links resolved
};

// The configuration as it was read, and the file it was read from.
struct Config_Cache {
  bool bLoaded = false;
  std::string strFile;
  dev_t idDev = 0;
  ino_t idIno = 0;
  off_t cbSize = 0;
  struct timespec tMtime = {0, 0};
  struct timespec tCtime = {0, 0};
  std::vector<Smb_Share> vecShares;
  std::vector<Folder> vecFolders;
  // [homes], and whether the last share of vecShares is one it made.
  bool bHomes = false;
  Smb_Share oHomes;
  bool bHomeServed = false;
  // The share the request's virtual path named; -1 for none.
  int iRequestShare = -1;

  void Drop() {
    for (Folder &oFolder : vecFolders) {
      if (oFolder.fd >= 0) close(oFolder.fd);
    }
    vecFolders.clear();
    vecShares.clear();
    bHomes = false;
    bHomeServed = false;
    iRequestShare = -1;
    bLoaded = false;
  }
};

// The one copy of the configuration a process keeps: a request reads the
// file once, however many platform operations ask for its shares.
Config_Cache &Cache() {
  static Config_Cache oCache;
  return oCache;
}

bool Same_Time(const struct timespec &tA, const struct timespec &tB) {
  return tA.tv_sec == tB.tv_sec && tA.tv_nsec == tB.tv_nsec;
}

// The components of a path, empty and "." ones left out.
std::vector<std::string> Components(const std::string &strPath) {
  std::vector<std::string> vecParts;
  size_t i = 0;
  while (i < strPath.size()) {
    size_t iEnd = strPath.find('/', i);
    if (iEnd == std::string::npos) iEnd = strPath.size();
    if (iEnd > i) {
      std::string strPart = strPath.substr(i, iEnd - i);
      if (strPart != ".") vecParts.push_back(std::move(strPart));
    }
    i = iEnd + 1;
  }
  return vecParts;
}

// The part of strPath below strFolder, both absolute and taken component by
// component; false when strFolder is not a whole-component prefix.
bool Rest_Below(const std::string &strFolder, const std::string &strPath, std::string *pstrRest) {
  std::vector<std::string> vecFolder = Components(strFolder);
  std::vector<std::string> vecPath = Components(strPath);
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

// The open folder of a share, opened again when the one held was removed.
int Folder_Descriptor(size_t iShare) {
  Config_Cache &oCache = Cache();
  Folder &oFolder = oCache.vecFolders[iShare];
  if (oFolder.fd >= 0) {
    struct stat tStat;
    if (fstat(oFolder.fd, &tStat) == 0 && tStat.st_nlink > 0) return oFolder.fd;
    close(oFolder.fd);
    oFolder.fd = -1;
  }
  const std::string &strPath = oCache.vecShares[iShare].strPath;
  int fd = open(strPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  char szReal[PATH_MAX];
  oFolder.strReal = realpath(strPath.c_str(), szReal) != nullptr ? szReal : strPath;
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

// The directories of a walk: the share's folder at the bottom (not owned),
// the ones opened on the way above it (owned).
class Dir_Stack {
 public:
  explicit Dir_Stack(int fdFolder) { m_vecFds.push_back(fdFolder); }
  ~Dir_Stack() {
    while (m_vecFds.size() > 1) Pop();
  }
  Dir_Stack(const Dir_Stack &) = delete;
  Dir_Stack &operator=(const Dir_Stack &) = delete;

  int Top() const { return m_vecFds.back(); }
  bool At_Folder() const { return m_vecFds.size() == 1; }
  void Push(int fd) { m_vecFds.push_back(fd); }
  void Pop() {
    close(m_vecFds.back());
    m_vecFds.pop_back();
  }
  void Back_To_Folder() {
    while (m_vecFds.size() > 1) Pop();
  }
  // The top directory as a descriptor of the caller's own.
  int Release_Top() {
    if (At_Folder()) {
      int fd = fcntl(Top(), F_DUPFD_CLOEXEC, 0);
      return fd < 0 ? -errno : fd;
    }
    int fd = m_vecFds.back();
    m_vecFds.pop_back();
    return fd;
  }

 private:
  std::vector<int> m_vecFds;
};

// Result of Open_Last for a symbolic link, whose target is to be walked.
constexpr int kFollowLink = INT_MIN;

// Opens the entry pszName of fdDir with iFlags, or gives the target of the
// symbolic link found there (result kFollowLink). Anything but a regular
// file or a directory is refused with -EINVAL before it is opened for more
// than its name (O_PATH), so a named pipe or a device is never opened; the
// entry opened is the very one that was looked at, or the step is made
// again.
int Open_Last(int fdDir, const char *pszName, int iFlags, std::string *pstrTarget) {
  constexpr int kAttempts = 16;
  for (int iAttempt = 0; iAttempt < kAttempts; ++iAttempt) {
    int fdPath = openat(fdDir, pszName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fdPath < 0) return -errno;
    struct stat tPath;
    if (fstat(fdPath, &tPath) != 0) {
      int iRet = -errno;
      close(fdPath);
      return iRet;
    }
    if (S_ISLNK(tPath.st_mode)) {
      int iRet = Read_Link(fdPath, "", pstrTarget);
      close(fdPath);
      return iRet < 0 ? iRet : kFollowLink;
    }
    if ((iFlags & O_PATH) != 0) return fdPath;
    close(fdPath);
    if (!S_ISREG(tPath.st_mode) && !S_ISDIR(tPath.st_mode)) return -EINVAL;
    int fd = openat(fdDir, pszName, iFlags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) continue;  // swapped for a link meanwhile
      return -errno;
    }
    struct stat tOpened;
    if (fstat(fd, &tOpened) != 0) {
      int iRet = -errno;
      close(fd);
      return iRet;
    }
    if (tOpened.st_dev == tPath.st_dev && tOpened.st_ino == tPath.st_ino) return fd;
    close(fd);
  }
  return -EAGAIN;
}

}  // namespace

const std::vector<Smb_Share> *Request_Shares() {
  Config_Cache &oCache = Cache();
  const char *pszFile = Smb_Conf_Path();
  struct stat tStat;
  if (stat(pszFile, &tStat) != 0) {
    // The user's identity may not see the file that the starting identity
    // read for this request: that reading stands.
    const int iErr = errno;
    if (iErr == EACCES && oCache.bLoaded && oCache.strFile == pszFile) return &oCache.vecShares;
    oCache.Drop();
    Report_Setup_Fault(kFaultSmbConfUnreadable, pszFile, strerror(iErr));
    return nullptr;
  }
  if (oCache.bLoaded && oCache.strFile == pszFile && oCache.idDev == tStat.st_dev &&
      oCache.idIno == tStat.st_ino && oCache.cbSize == tStat.st_size &&
      Same_Time(oCache.tMtime, tStat.st_mtim) && Same_Time(oCache.tCtime, tStat.st_ctim)) {
    return &oCache.vecShares;
  }
  oCache.Drop();
  std::vector<Smb_Share> vecShares;
  if (!Load_Smb_Conf(vecShares, &oCache.oHomes, &oCache.bHomes)) return nullptr;
  // Room for a home share, so that no share moves when one is added.
  vecShares.reserve(vecShares.size() + 1);
  oCache.vecShares.swap(vecShares);
  oCache.vecFolders.resize(oCache.vecShares.size());
  oCache.strFile = pszFile;
  oCache.idDev = tStat.st_dev;
  oCache.idIno = tStat.st_ino;
  oCache.cbSize = tStat.st_size;
  oCache.tMtime = tStat.st_mtim;
  oCache.tCtime = tStat.st_ctim;
  oCache.bLoaded = true;
  return &oCache.vecShares;
}

bool Serve_Home(const char *pName, size_t cbName, const char *pszUser) {
  Config_Cache &oCache = Cache();
  if (Request_Shares() == nullptr || !oCache.bHomes) return false;
  if (Find_Share_By_Name(oCache.vecShares, pName, cbName) != nullptr) return false;
  Smb_Share oHome;
  if (!Home_Share(oCache.oHomes, pName, cbName, pszUser, oHome)) return false;
  if (oCache.bHomeServed) {
    Folder &oFolder = oCache.vecFolders.back();
    if (oFolder.fd >= 0) close(oFolder.fd);
    oCache.vecFolders.pop_back();
    oCache.vecShares.pop_back();
    if (oCache.iRequestShare == static_cast<int>(oCache.vecShares.size())) {
      oCache.iRequestShare = -1;
    }
  }
  oCache.vecShares.push_back(std::move(oHome));
  oCache.vecFolders.emplace_back();
  oCache.bHomeServed = true;
  return true;
}

void Set_Request_Share(const Smb_Share *ptShare) {
  Config_Cache &oCache = Cache();
  oCache.iRequestShare = -1;
  if (ptShare == nullptr || oCache.vecShares.empty()) return;
  if (ptShare < oCache.vecShares.data() ||
      ptShare >= oCache.vecShares.data() + oCache.vecShares.size()) {
    return;
  }
  oCache.iRequestShare = static_cast<int>(ptShare - oCache.vecShares.data());
}

const Smb_Share *Share_Holding(const char *pszPath) {
  if (pszPath == nullptr) return nullptr;
  const std::vector<Smb_Share> *pvecShares = Request_Shares();
  if (pvecShares == nullptr) return nullptr;
  const Config_Cache &oCache = Cache();
  if (oCache.iRequestShare >= 0) {
    const Smb_Share &oShare = (*pvecShares)[static_cast<size_t>(oCache.iRequestShare)];
    std::string strRest;
    if (pszPath[0] == '/' && Rest_Below(oShare.strPath, pszPath, &strRest)) {
      return &oShare;
    }
  }
  return Find_Share_Holding(*pvecShares, pszPath);
}

int Share_Of_Path(const char *pszPath, const Smb_Share **pptShare, int *pfdFolder,
                  std::string *pstrRest) {
  if (pszPath == nullptr || pszPath[0] != '/') return -EACCES;
  const std::vector<Smb_Share> *pvecShares = Request_Shares();
  if (pvecShares == nullptr) return -EIO;
  const Smb_Share *ptShare = Share_Holding(pszPath);
  if (ptShare == nullptr || !Rest_Below(ptShare->strPath, pszPath, pstrRest)) return -EACCES;
  int fd = Folder_Descriptor(static_cast<size_t>(ptShare - pvecShares->data()));
  if (fd < 0) return fd;
  *pptShare = ptShare;
  *pfdFolder = fd;
  return 0;
}

int Walk_Beneath(const char *pszPath, Walk_End eEnd, int iFlags, std::string *pstrLeaf,
                 bool *pbOutside, bool *pbLink) {
  if (pbOutside != nullptr) *pbOutside = false;
  if (pbLink != nullptr) *pbLink = false;
  if ((iFlags & O_CREAT) != 0) return -EINVAL;
  const Smb_Share *ptShare = nullptr;
  int fdFolder = -1;
  std::string strRest;
  int iRet = Share_Of_Path(pszPath, &ptShare, &fdFolder, &strRest);
  if (iRet == -EACCES && pbOutside != nullptr) *pbOutside = true;
  if (iRet < 0) return iRet;
  const std::string strReal =
      Cache().vecFolders[static_cast<size_t>(ptShare - Cache().vecShares.data())].strReal;

  // The components still to walk, the next one last.
  std::vector<std::string> vecPending = Components(strRest);
  std::reverse(vecPending.begin(), vecPending.end());
  Dir_Stack oDirs(fdFolder);
  int nLinks = 0;
  while (!vecPending.empty()) {
    const std::string strName = vecPending.back();
    vecPending.pop_back();
    if (strName == ".") continue;
    if (strName == "..") {
      if (oDirs.At_Folder()) {
        if (pbOutside != nullptr) *pbOutside = true;
        return -EACCES;
      }
      oDirs.Pop();
      continue;
    }
    // A vetoed name is not there; a save to it is refused.
    if (Is_Vetoed(*ptShare, strName.data(), strName.size())) {
      return eEnd == Walk_End::kOpen ? -ENOENT : -EACCES;
    }
    const bool bLast = vecPending.empty();
    std::string strTarget;
    if (bLast && eEnd == Walk_End::kParent) {
      if (pstrLeaf != nullptr) *pstrLeaf = strName;
      return oDirs.Release_Top();
    }
    if (bLast && eEnd == Walk_End::kParentOfTarget) {
      // A link here: its target is walked on; anything else (or nothing)
      // is the name sought.
      struct stat tStat;
      int fd = openat(oDirs.Top(), strName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 && fstat(fd, &tStat) == 0 && S_ISLNK(tStat.st_mode)) {
        iRet = Read_Link(fd, "", &strTarget);
        close(fd);
        if (iRet < 0) return iRet;
        if (pbLink != nullptr) *pbLink = true;
      } else {
        if (fd >= 0) close(fd);
        if (pstrLeaf != nullptr) *pstrLeaf = strName;
        return oDirs.Release_Top();
      }
    } else if (bLast) {
      iRet = Open_Last(oDirs.Top(), strName.c_str(), iFlags, &strTarget);
      if (iRet != kFollowLink) return iRet;
    } else {
      int fd = openat(oDirs.Top(), strName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return -errno;
      struct stat tStat;
      if (fstat(fd, &tStat) != 0) {
        iRet = -errno;
        close(fd);
        return iRet;
      }
      if (S_ISDIR(tStat.st_mode)) {
        oDirs.Push(fd);
        continue;
      }
      if (!S_ISLNK(tStat.st_mode)) {
        close(fd);
        return -ENOTDIR;
      }
      iRet = Read_Link(fd, "", &strTarget);
      close(fd);
      if (iRet < 0) return iRet;
    }

    // A symbolic link: its target takes its place in the walk.
    if (++nLinks > kMaxLinks) return -ELOOP;
    if (strTarget.empty()) return -ENOENT;
    if (strTarget[0] == '/') {
      std::string strBelow;
      if (!Rest_Below(ptShare->strPath, strTarget, &strBelow) &&
          !Rest_Below(strReal, strTarget, &strBelow)) {
        if (pbOutside != nullptr) *pbOutside = true;
        return -EACCES;
      }
      strTarget.swap(strBelow);
      oDirs.Back_To_Folder();
    }
    std::vector<std::string> vecTarget = Components(strTarget);
    vecPending.insert(vecPending.end(), vecTarget.rbegin(), vecTarget.rend());
  }

  // The walk ended on a directory (the folder itself, or ".." or "." last).
  if (eEnd != Walk_End::kOpen) return -EISDIR;
  int fd = openat(oDirs.Top(), ".", iFlags | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

}  // namespace TEXT_EDITOR

// The entries of a share's folder. See folder_list.h.
//
// Calling sequence: the folder's share is found once (Share_Target) and
// the folder opened beneath the share's folder as the user, its names are
// read and sorted, and only the entries that the listing keeps are looked
// at closely, each through a descriptor of its own taken from the folder's
// descriptor. A symbolic link is walked from the share's folder, as an
// open of it would be, so that one leading outside the share is never
// followed.
#include "text-editor/folder_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/fd_owner.h"
#include "platform/file.h"
#include "platform/share_target.h"
#include "text-editor/content_operator.h"
#include "text-editor/content_writer.h"
#include "text-editor/text_details.h"

namespace TEXT_EDITOR {

namespace {

// The volumes' own folders, where saves keep their temporary files. The
// names a share's "veto files" hide are left out as well.
const char *const kHiddenNames[] = {".@tmp", ".@uploads"};

// The volumes' folders, and a save's temporary file made beside its target
// (being written, or left by a save that was killed).
bool Is_Hidden(const char *pszName) {
  for (const char *pszHidden : kHiddenNames) {
    if (strcmp(pszName, pszHidden) == 0) return true;
  }
  return Is_Save_Temp_Name(pszName);
}

// Owns one directory stream.
class Dir_Owner {
 public:
  explicit Dir_Owner(DIR *ptDir) : m_ptDir(ptDir) {}
  ~Dir_Owner() {
    if (m_ptDir != nullptr) closedir(m_ptDir);
  }
  Dir_Owner(const Dir_Owner &) = delete;
  Dir_Owner &operator=(const Dir_Owner &) = delete;
  DIR *Get() const { return m_ptDir; }

 private:
  DIR *m_ptDir;
};

// An entry as the folder's reading gives it.
struct Found {
  Folder_Entry tEntry;
  bool bDescribed = false;  // tEntry is complete (a symbolic link, followed)
};

bool Sorted_Before(const Found &tA, const Found &tB) {
  if (tA.tEntry.bFolder != tB.tEntry.bFolder) return tA.tEntry.bFolder;
  return tA.tEntry.strName < tB.tEntry.strName;  // byte order
}

// Fills tEntry from the file open as fd (O_PATH will do); false when it is
// neither a regular file nor a folder.
bool Describe(int fd, bool bShareWritable, Folder_Entry &tEntry) {
  struct stat tStat;
  if (fstat(fd, &tStat) != 0) return false;
  int iAccess = W_OK;
  if (S_ISDIR(tStat.st_mode)) {
    tEntry.bFolder = true;
    iAccess = W_OK | X_OK;  // to make a file in it
  } else if (S_ISREG(tStat.st_mode)) {
    tEntry.bFolder = false;
  } else {
    return false;
  }
  tEntry.cbSize = static_cast<long long>(tStat.st_size);
  tEntry.tMtime = static_cast<long long>(tStat.st_mtim.tv_sec);
  tEntry.bWritable = bShareWritable && faccessat(fd, "", iAccess, AT_EACCESS | AT_EMPTY_PATH) == 0;
  return true;
}

// Fills tEntry for the entry tEntry.strName of the folder tFolder (open as
// its oFile); false when it is to be left out.
bool Describe_Entry(const Share_Target &tFolder, bool bShareWritable, Folder_Entry &tEntry) {
  Fd_Owner oEntry(
      openat(tFolder.oFile.Get(), tEntry.strName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (oEntry.Get() < 0) return false;
  struct stat tStat;
  if (fstat(oEntry.Get(), &tStat) != 0) return false;
  if (!S_ISLNK(tStat.st_mode)) return Describe(oEntry.Get(), bShareWritable, tEntry);
  // A symbolic link: what the walk beneath the share reaches through it,
  // when it stays inside.
  Fd_Owner oTarget(Open_Share_Target_Entry(tFolder, tEntry.strName.c_str(), O_PATH));
  if (oTarget.Get() >= 0) return Describe(oTarget.Get(), bShareWritable, tEntry);
  // Past the request's budget of steps a link is listed as one that was
  // not followed, rather than left out as one that leads nowhere: an open
  // of it has a budget of its own.
  if (!Share_Walk_Budget_Spent()) return false;
  tEntry.bFolder = false;
  tEntry.bNotFollowed = true;
  tEntry.cbSize = 0;
  tEntry.tMtime = static_cast<long long>(tStat.st_mtim.tv_sec);
  tEntry.bWritable = false;
  return true;
}

int Read_Folder(const char *pszAbsPath, bool bShareWritable, std::vector<Folder_Entry> &vecEntries,
                bool *pbTruncated, size_t *pnNotText) {
  Share_Target tFolder;
  const int iPrepared = Prepare_Share_Target(pszAbsPath, tFolder);
  if (iPrepared < 0) return iPrepared;
  Fd_Owner &oDir = tFolder.oFile;
  oDir.Reset(Open_Share_Target_File(tFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (oDir.Get() < 0) return oDir.Get();
  // A folder whose names the user may read but not pass through: none of
  // its entries could be looked at, so it is refused as a folder the user
  // may not read, not listed as empty.
  if (faccessat(oDir.Get(), "", X_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) return -errno;
  const int fdStream = fcntl(oDir.Get(), F_DUPFD_CLOEXEC, 0);
  if (fdStream < 0) return -errno;
  Dir_Owner oStream(fdopendir(fdStream));
  if (oStream.Get() == nullptr) {
    const int iRet = -errno;
    close(fdStream);
    return iRet;
  }

  // Every name, with its kind where the folder tells it; a symbolic link is
  // followed now, since what it leads to decides its place.
  std::vector<Found> vecFound;
  while (true) {
    errno = 0;
    const struct dirent *ptEntry = readdir(oStream.Get());
    if (ptEntry == nullptr) {
      if (errno != 0) return -errno;
      break;
    }
    const char *pszName = ptEntry->d_name;
    if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0 || Is_Hidden(pszName) ||
        Share_Target_Vetoes(tFolder, pszName)) {
      continue;
    }
    if (!Is_Utf8(pszName, strlen(pszName))) {
      ++*pnNotText;
      continue;
    }
    Found tFound;
    tFound.tEntry.strName = pszName;
    tFound.tEntry.bHidden = Share_Target_Marks_Hidden(tFolder, pszName);
    unsigned char idType = ptEntry->d_type;
    if (idType == DT_UNKNOWN) {
      struct stat tStat;
      if (fstatat(oDir.Get(), pszName, &tStat, AT_SYMLINK_NOFOLLOW) != 0) continue;
      idType = S_ISDIR(tStat.st_mode)   ? DT_DIR
               : S_ISREG(tStat.st_mode) ? DT_REG
               : S_ISLNK(tStat.st_mode) ? DT_LNK
                                        : DT_UNKNOWN;
    }
    if (idType == DT_LNK) {
      if (!Describe_Entry(tFolder, bShareWritable, tFound.tEntry)) continue;
      tFound.bDescribed = true;
    } else if (idType == DT_DIR || idType == DT_REG) {
      tFound.tEntry.bFolder = idType == DT_DIR;
    } else {
      continue;
    }
    vecFound.push_back(std::move(tFound));
  }

  // The first kMaxListEntries in order, each looked at now: one that is
  // gone meanwhile, or is neither a file nor a folder now, is left out.
  *pbTruncated = vecFound.size() > kMaxListEntries;
  const size_t nKept = std::min(vecFound.size(), kMaxListEntries);
  std::partial_sort(vecFound.begin(), vecFound.begin() + static_cast<std::ptrdiff_t>(nKept),
                    vecFound.end(), Sorted_Before);
  vecFound.resize(nKept);
  std::vector<Found> vecKept;
  vecKept.reserve(nKept);
  for (Found &tFound : vecFound) {
    if (!tFound.bDescribed && !Describe_Entry(tFolder, bShareWritable, tFound.tEntry)) continue;
    vecKept.push_back(std::move(tFound));
  }
  // An entry that changed kind meanwhile moves to its place.
  std::sort(vecKept.begin(), vecKept.end(), Sorted_Before);
  vecEntries.clear();
  vecEntries.reserve(vecKept.size());
  for (Found &tFound : vecKept) vecEntries.push_back(std::move(tFound.tEntry));
  return 0;
}

}  // namespace

int List_Folder(const char *pszAbsPath, bool bShareWritable, std::vector<Folder_Entry> &vecEntries,
                bool *pbTruncated, size_t *pnNotText) {
  if (pszAbsPath == nullptr || pbTruncated == nullptr || pnNotText == nullptr) return -EINVAL;
  *pbTruncated = false;
  *pnNotText = 0;
  try {
    return Read_Folder(pszAbsPath, bShareWritable, vecEntries, pbTruncated, pnNotText);
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
}

}  // namespace TEXT_EDITOR

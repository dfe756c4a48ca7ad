// A power-cut simulator for the end-to-end tests, loaded into the CGI
// program with LD_PRELOAD. It keeps a model of what the disk holds while
// the program saves: every change a call makes to a regular file's bytes or
// size, or to a folder's entries, stays pending until a flush (fsync or
// fdatasync) of that file or folder makes it durable. What existed before
// the program started counts as durable.
//
// Before every change or flush, and once more when the program ends (its
// reply is buffered until then and leaves on the way out, so nothing the
// save does comes later), it writes down every content that one watched
// name could show if the power were cut at that moment: the durable state
// with any prefix of each object's pending changes kept (a file system may
// write back some of what was not flushed, in order, or none of it). A name
// that a lost directory entry leaves without a file is "absent"; a file
// whose written bytes were lost keeps its durable bytes (a new file: none).
//
//   POWER_CUT_WATCH  the absolute path whose possible contents are written
//   POWER_CUT_OUT    the file they are written to, one line per cut and
//                    possible content:  CUT <tab> EVENT <tab> STATE
//                    CUT: the number of the event that the power is cut
//                    just before, from 0, or "end"; EVENT: the call and the
//                    path it is about; STATE: "absent" or the content in hex
//
// Seen: open, openat (creating or truncating), write, pwrite, ftruncate,
// fallocate (growing), copy_file_range, fsync, fdatasync, rename, renameat,
// renameat2, unlink, unlinkat; calls that fail change nothing. Directories
// are named by their inode, files by theirs, so a path that changes meaning
// meanwhile does not confuse the model. Only calls made through the dynamic
// symbol table are seen, as with the fault library.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

template <typename T>
T Next(const char *pszName) {
  static_assert(sizeof(T) == sizeof(void *), "a function pointer");
  void *pSymbol = dlsym(RTLD_NEXT, pszName);
  if (pSymbol == nullptr) {
    fprintf(stderr, "power_cut_shim: no %s\n", pszName);
    abort();
  }
  return reinterpret_cast<T>(pSymbol);
}

#define NEXT(name) static const auto pfnNext = Next<decltype(&name)>(#name)

// The C library's own calls, for the shim's bookkeeping.
ssize_t Real_Write(int fd, const void *pData, size_t cbData) {
  static const auto pfn = Next<decltype(&write)>("write");
  return pfn(fd, pData, cbData);
}
ssize_t Real_Pread(int fd, void *pData, size_t cbData, off_t iOffset) {
  static const auto pfn = Next<decltype(&pread)>("pread");
  return pfn(fd, pData, cbData, iOffset);
}
int Real_Open(const char *pszPath, int iFlags, mode_t idMode) {
  static const auto pfn = Next<int (*)(const char *, int, ...)>("open");
  return pfn(pszPath, iFlags, idMode);
}
int Real_Close(int fd) {
  static const auto pfn = Next<decltype(&close)>("close");
  return pfn(fd);
}

using Id = std::pair<dev_t, ino_t>;

Id Id_Of(const struct stat &tStat) { return {tStat.st_dev, tStat.st_ino}; }

// One pending change of a file: bytes written at an offset, or a new size.
struct Change {
  bool bWrite = false;
  off_t iOffset = 0;
  std::string strBytes;
  off_t cbSize = 0;
};

void Apply(const Change &tChange, std::string &strContent) {
  if (!tChange.bWrite) {
    strContent.resize(static_cast<size_t>(tChange.cbSize), '\0');
    return;
  }
  size_t iEnd = static_cast<size_t>(tChange.iOffset) + tChange.strBytes.size();
  if (strContent.size() < iEnd) strContent.resize(iEnd, '\0');
  strContent.replace(static_cast<size_t>(tChange.iOffset), tChange.strBytes.size(),
                     tChange.strBytes);
}

struct File_Model {
  std::string strDurable;
  std::vector<Change> vPending;
};

// A name in a folder: the file it durably names (none: absent) and the
// pending changes of what it names.
struct Entry_Model {
  std::optional<Id> oDurable;
  std::vector<std::optional<Id>> vPending;
};

using Entry_Key = std::tuple<dev_t, ino_t, std::string>;

struct Model {
  bool bActive = false;
  int fdOut = -1;
  Entry_Key tWatch;
  std::map<Id, File_Model> mapFiles;
  std::map<Entry_Key, Entry_Model> mapEntries;
  int nEvents = 0;
  bool bBusy = false;
};

Model &The_Model() {
  static Model oModel;
  return oModel;
}

// Keeps the shim's own calls out of the model.
struct Busy_Guard {
  Busy_Guard() : bWasBusy(The_Model().bBusy) { The_Model().bBusy = true; }
  ~Busy_Guard() { The_Model().bBusy = bWasBusy; }
  bool bWasBusy;
};

bool Recording() { return The_Model().bActive && !The_Model().bBusy; }

void Write_Out(const std::string &strLine) {
  int iSaved = errno;
  size_t cbDone = 0;
  while (cbDone < strLine.size()) {
    ssize_t n = Real_Write(The_Model().fdOut, strLine.data() + cbDone, strLine.size() - cbDone);
    if (n <= 0) break;
    cbDone += static_cast<size_t>(n);
  }
  errno = iSaved;
}

std::string Hex(const std::string &strBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string strHex;
  strHex.reserve(strBytes.size() * 2);
  for (unsigned char c : strBytes) {
    strHex += kDigits[c >> 4];
    strHex += kDigits[c & 15];
  }
  return strHex;
}

// Every content the watched name can show after a cut now.
std::set<std::string> Possible_States() {
  Model &oModel = The_Model();
  std::set<std::string> setStates;
  const Entry_Model &tEntry = oModel.mapEntries[oModel.tWatch];
  for (size_t nKept = 0; nKept <= tEntry.vPending.size(); ++nKept) {
    const std::optional<Id> &oId = nKept == 0 ? tEntry.oDurable : tEntry.vPending[nKept - 1];
    if (!oId) {
      setStates.insert("absent");
      continue;
    }
    const File_Model &tFile = oModel.mapFiles[*oId];
    std::string strContent = tFile.strDurable;
    setStates.insert(Hex(strContent));
    for (const Change &tChange : tFile.vPending) {
      Apply(tChange, strContent);
      setStates.insert(Hex(strContent));
    }
  }
  return setStates;
}

void Write_Cut(const std::string &strCut, const std::string &strEvent) {
  for (const std::string &strState : Possible_States()) {
    Write_Out(strCut + "\t" + strEvent + "\t" + strState + "\n");
  }
}

// Called before a change or flush enters the model: the cut just before it.
void Event(const std::string &strEvent) {
  Model &oModel = The_Model();
  Write_Cut(std::to_string(oModel.nEvents++), strEvent);
}

std::string Fd_Path(int fd) {
  char szLink[64];
  char szPath[4096];
  snprintf(szLink, sizeof szLink, "/proc/self/fd/%d", fd);
  ssize_t cbPath = readlink(szLink, szPath, sizeof szPath - 1);
  if (cbPath < 0) return "fd " + std::to_string(fd);
  return std::string(szPath, static_cast<size_t>(cbPath));
}

// The folder and leaf of a name relative to fdDir; false when the folder
// cannot be looked at.
bool Split_At(int fdDir, const char *pszName, Entry_Key &tKey, std::string &strPath) {
  std::string strName = pszName;
  std::string strDir = ".";
  size_t iSlash = strName.rfind('/');
  if (iSlash != std::string::npos) {
    strDir = iSlash == 0 ? "/" : strName.substr(0, iSlash);
    strName = strName.substr(iSlash + 1);
  }
  struct stat tDir;
  if (fstatat(fdDir, strDir.c_str(), &tDir, 0) != 0) return false;
  tKey = Entry_Key(tDir.st_dev, tDir.st_ino, strName);
  strPath = pszName[0] == '/' || fdDir == AT_FDCWD ? std::string(pszName)
                                                   : Fd_Path(fdDir) + "/" + pszName;
  return true;
}

// What the name names now, for an entry the model has not seen yet: the
// state before the program changed it is durable.
std::optional<Id> Look_Up(int fdDir, const char *pszName) {
  struct stat tStat;
  if (fstatat(fdDir, pszName, &tStat, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return Id_Of(tStat);
}

Entry_Model &Entry_For(const Entry_Key &tKey, const std::optional<Id> &oNow) {
  auto [it, bNew] = The_Model().mapEntries.try_emplace(tKey);
  if (bNew) it->second.oDurable = oNow;
  return it->second;
}

// The model of the regular file open as fd, read from the file the first
// time it is seen; nullptr for anything that is not a regular file.
File_Model *File_For(int fd, struct stat *ptStat = nullptr) {
  struct stat tStat;
  if (fstat(fd, &tStat) != 0 || !S_ISREG(tStat.st_mode)) return nullptr;
  if (ptStat != nullptr) *ptStat = tStat;
  auto [it, bNew] = The_Model().mapFiles.try_emplace(Id_Of(tStat));
  if (bNew) {
    std::string strLink = "/proc/self/fd/" + std::to_string(fd);
    int fdRead = Real_Open(strLink.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fdRead >= 0) {
      char aBuffer[65536];
      off_t iOffset = 0;
      ssize_t n;
      while ((n = Real_Pread(fdRead, aBuffer, sizeof aBuffer, iOffset)) > 0) {
        it->second.strDurable.append(aBuffer, static_cast<size_t>(n));
        iOffset += n;
      }
      Real_Close(fdRead);
    }
  }
  return &it->second;
}

struct Open_Before {
  bool bTracked = false;
  Entry_Key tKey;
  std::string strPath;
  std::optional<Id> oBefore;
};

Open_Before Before_Open(int fdDir, const char *pszPath, int iFlags) {
  Open_Before tBefore;
  if (!Recording() || pszPath == nullptr || (iFlags & (O_CREAT | O_TRUNC)) == 0 ||
      (iFlags & O_PATH) != 0 || (iFlags & O_TMPFILE) == O_TMPFILE) {
    return tBefore;
  }
  Busy_Guard oGuard;
  tBefore.bTracked = Split_At(fdDir, pszPath, tBefore.tKey, tBefore.strPath);
  tBefore.oBefore = Look_Up(fdDir, pszPath);
  return tBefore;
}

void After_Open(const Open_Before &tBefore, int fd, int iFlags) {
  if (fd < 0 || !tBefore.bTracked) return;
  Busy_Guard oGuard;
  int iSaved = errno;
  struct stat tStat;
  if (fstat(fd, &tStat) == 0 && S_ISREG(tStat.st_mode)) {
    Model &oModel = The_Model();
    if (!tBefore.oBefore) {
      Event("create " + tBefore.strPath);
      Entry_For(tBefore.tKey, std::nullopt).vPending.push_back(Id_Of(tStat));
      oModel.mapFiles[Id_Of(tStat)] = File_Model();
    } else if ((iFlags & O_TRUNC) != 0) {
      File_Model *ptFile = File_For(fd);
      if (ptFile != nullptr) {
        Event("truncate " + tBefore.strPath);
        ptFile->vPending.push_back(Change{false, 0, std::string(), 0});
      }
    }
  }
  errno = iSaved;
}

void Record_Write(int fd, off_t iOffset, const void *pData, ssize_t nDone, const char *pszCall) {
  if (nDone <= 0 || !Recording()) return;
  Busy_Guard oGuard;
  int iSaved = errno;
  if (File_Model *ptFile = File_For(fd)) {
    Event(std::string(pszCall) + " " + Fd_Path(fd));
    ptFile->vPending.push_back(
        Change{true, iOffset,
               std::string(static_cast<const char *>(pData), static_cast<size_t>(nDone)), 0});
  }
  errno = iSaved;
}

void Record_Size(int fd, off_t cbSize, const char *pszCall) {
  if (!Recording()) return;
  Busy_Guard oGuard;
  int iSaved = errno;
  if (File_Model *ptFile = File_For(fd)) {
    Event(std::string(pszCall) + " " + Fd_Path(fd));
    ptFile->vPending.push_back(Change{false, 0, std::string(), cbSize});
  }
  errno = iSaved;
}

// The position a write() on fd writes at.
off_t Write_Position(int fd) {
  int iSaved = errno;
  int iFlags = fcntl(fd, F_GETFL);
  off_t iOffset =
      (iFlags >= 0 && (iFlags & O_APPEND) != 0) ? lseek(fd, 0, SEEK_END) : lseek(fd, 0, SEEK_CUR);
  errno = iSaved;
  return iOffset;
}

void Record_Flush(int fd, const char *pszCall) {
  if (!Recording()) return;
  Busy_Guard oGuard;
  int iSaved = errno;
  struct stat tStat;
  Model &oModel = The_Model();
  if (fstat(fd, &tStat) == 0 && S_ISDIR(tStat.st_mode)) {
    Event(std::string(pszCall) + " " + Fd_Path(fd));
    for (auto &[tKey, tEntry] : oModel.mapEntries) {
      if (std::get<0>(tKey) != tStat.st_dev || std::get<1>(tKey) != tStat.st_ino) continue;
      if (!tEntry.vPending.empty()) tEntry.oDurable = tEntry.vPending.back();
      tEntry.vPending.clear();
    }
  } else if (File_Model *ptFile = File_For(fd)) {
    Event(std::string(pszCall) + " " + Fd_Path(fd));
    for (const Change &tChange : ptFile->vPending) Apply(tChange, ptFile->strDurable);
    ptFile->vPending.clear();
  }
  errno = iSaved;
}

struct Rename_Before {
  bool bTracked = false;
  Entry_Key tOld, tNew;
  std::string strOld, strNew;
  std::optional<Id> oMoved, oReplaced;
};

Rename_Before Before_Rename(int fdOld, const char *pszOld, int fdNew, const char *pszNew) {
  Rename_Before tBefore;
  if (!Recording() || pszOld == nullptr || pszNew == nullptr) return tBefore;
  Busy_Guard oGuard;
  int iSaved = errno;
  tBefore.bTracked = Split_At(fdOld, pszOld, tBefore.tOld, tBefore.strOld) &&
                     Split_At(fdNew, pszNew, tBefore.tNew, tBefore.strNew);
  tBefore.oMoved = Look_Up(fdOld, pszOld);
  tBefore.oReplaced = Look_Up(fdNew, pszNew);
  errno = iSaved;
  return tBefore;
}

void After_Rename(const Rename_Before &tBefore, int iRet) {
  if (iRet != 0 || !tBefore.bTracked || !tBefore.oMoved) return;
  Busy_Guard oGuard;
  Event("rename " + tBefore.strOld + " -> " + tBefore.strNew);
  Entry_For(tBefore.tOld, tBefore.oMoved).vPending.push_back(std::nullopt);
  Entry_For(tBefore.tNew, tBefore.oReplaced).vPending.push_back(tBefore.oMoved);
}

void After_Unlink(bool bTracked, const Entry_Key &tKey, const std::string &strPath,
                  const std::optional<Id> &oBefore, int iRet) {
  if (iRet != 0 || !bTracked || !oBefore) return;
  Busy_Guard oGuard;
  Event("unlink " + strPath);
  Entry_For(tKey, oBefore).vPending.push_back(std::nullopt);
}

template <typename F>
int Unlink_At(int fdDir, const char *pszPath, int iFlags, F fnUnlink) {
  bool bTracked = false;
  Entry_Key tKey;
  std::string strPath;
  std::optional<Id> oBefore;
  if (Recording() && pszPath != nullptr && (iFlags & AT_REMOVEDIR) == 0) {
    Busy_Guard oGuard;
    int iSaved = errno;
    bTracked = Split_At(fdDir, pszPath, tKey, strPath);
    oBefore = Look_Up(fdDir, pszPath);
    errno = iSaved;
  }
  int iRet = fnUnlink();
  After_Unlink(bTracked, tKey, strPath, oBefore, iRet);
  return iRet;
}

mode_t Mode_Argument(int iFlags, va_list ap) {
  if ((iFlags & O_CREAT) != 0 || (iFlags & O_TMPFILE) == O_TMPFILE) return va_arg(ap, mode_t);
  return 0;
}

// Reads the watched name's durable state before the program runs.
__attribute__((constructor)) void Start() {
  Model &oModel = The_Model();
  const char *pszWatch = getenv("POWER_CUT_WATCH");
  const char *pszOut = getenv("POWER_CUT_OUT");
  if (pszWatch == nullptr || pszOut == nullptr || pszWatch[0] != '/') return;
  Busy_Guard oGuard;
  oModel.fdOut = Real_Open(pszOut, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (oModel.fdOut < 0) {
    fprintf(stderr, "power_cut_shim: %s: %s\n", pszOut, strerror(errno));
    abort();
  }
  std::string strPath;
  if (!Split_At(AT_FDCWD, pszWatch, oModel.tWatch, strPath)) {
    fprintf(stderr, "power_cut_shim: %s: no folder\n", pszWatch);
    abort();
  }
  std::optional<Id> oNow = Look_Up(AT_FDCWD, pszWatch);
  Entry_For(oModel.tWatch, oNow);
  if (oNow) {
    int fd = Real_Open(pszWatch, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0) {
      File_For(fd);
      Real_Close(fd);
    }
  }
  oModel.bActive = true;
}

__attribute__((destructor)) void Finish() {
  Model &oModel = The_Model();
  if (!oModel.bActive) return;
  Busy_Guard oGuard;
  Write_Cut("end", "after the program ended");
}

}  // namespace

extern "C" {

int open(const char *pszPath, int iFlags, ...) {
  NEXT(open);
  va_list ap;
  va_start(ap, iFlags);
  mode_t idMode = Mode_Argument(iFlags, ap);
  va_end(ap);
  Open_Before tBefore = Before_Open(AT_FDCWD, pszPath, iFlags);
  int fd = pfnNext(pszPath, iFlags, idMode);
  After_Open(tBefore, fd, iFlags);
  return fd;
}

int open64(const char *pszPath, int iFlags, ...) {
  NEXT(open64);
  va_list ap;
  va_start(ap, iFlags);
  mode_t idMode = Mode_Argument(iFlags, ap);
  va_end(ap);
  Open_Before tBefore = Before_Open(AT_FDCWD, pszPath, iFlags);
  int fd = pfnNext(pszPath, iFlags, idMode);
  After_Open(tBefore, fd, iFlags);
  return fd;
}

int openat(int fdDir, const char *pszPath, int iFlags, ...) {
  NEXT(openat);
  va_list ap;
  va_start(ap, iFlags);
  mode_t idMode = Mode_Argument(iFlags, ap);
  va_end(ap);
  Open_Before tBefore = Before_Open(fdDir, pszPath, iFlags);
  int fd = pfnNext(fdDir, pszPath, iFlags, idMode);
  After_Open(tBefore, fd, iFlags);
  return fd;
}

int openat64(int fdDir, const char *pszPath, int iFlags, ...) {
  NEXT(openat64);
  va_list ap;
  va_start(ap, iFlags);
  mode_t idMode = Mode_Argument(iFlags, ap);
  va_end(ap);
  Open_Before tBefore = Before_Open(fdDir, pszPath, iFlags);
  int fd = pfnNext(fdDir, pszPath, iFlags, idMode);
  After_Open(tBefore, fd, iFlags);
  return fd;
}

ssize_t write(int fd, const void *pData, size_t cbData) {
  NEXT(write);
  off_t iOffset = Recording() ? Write_Position(fd) : 0;
  ssize_t n = pfnNext(fd, pData, cbData);
  Record_Write(fd, iOffset, pData, n, "write");
  return n;
}

ssize_t pwrite(int fd, const void *pData, size_t cbData, off_t iOffset) {
  NEXT(pwrite);
  ssize_t n = pfnNext(fd, pData, cbData, iOffset);
  Record_Write(fd, iOffset, pData, n, "pwrite");
  return n;
}

ssize_t pwrite64(int fd, const void *pData, size_t cbData, off64_t iOffset) {
  NEXT(pwrite64);
  ssize_t n = pfnNext(fd, pData, cbData, iOffset);
  Record_Write(fd, iOffset, pData, n, "pwrite");
  return n;
}

int ftruncate(int fd, off_t cbLength) {
  NEXT(ftruncate);
  int iRet = pfnNext(fd, cbLength);
  if (iRet == 0) Record_Size(fd, cbLength, "ftruncate");
  return iRet;
}

int ftruncate64(int fd, off64_t cbLength) {
  NEXT(ftruncate64);
  int iRet = pfnNext(fd, cbLength);
  if (iRet == 0) Record_Size(fd, cbLength, "ftruncate");
  return iRet;
}

// Only an allocation that grows the file changes what it reads as.
int fallocate(int fd, int iMode, off_t iOffset, off_t cbLength) {
  NEXT(fallocate);
  struct stat tStat;
  bool bGrows = Recording() && (iMode & FALLOC_FL_KEEP_SIZE) == 0 && fstat(fd, &tStat) == 0 &&
                iOffset + cbLength > tStat.st_size;
  int iRet = pfnNext(fd, iMode, iOffset, cbLength);
  if (iRet == 0 && bGrows) Record_Size(fd, iOffset + cbLength, "fallocate");
  return iRet;
}

int fallocate64(int fd, int iMode, off64_t iOffset, off64_t cbLength) {
  NEXT(fallocate64);
  struct stat tStat;
  bool bGrows = Recording() && (iMode & FALLOC_FL_KEEP_SIZE) == 0 && fstat(fd, &tStat) == 0 &&
                iOffset + cbLength > tStat.st_size;
  int iRet = pfnNext(fd, iMode, iOffset, cbLength);
  if (iRet == 0 && bGrows) Record_Size(fd, iOffset + cbLength, "fallocate");
  return iRet;
}

ssize_t copy_file_range(int fdIn, off64_t *piOffIn, int fdOut, off64_t *piOffOut, size_t cbLen,
                        unsigned int iFlags) {
  NEXT(copy_file_range);
  off_t iIn = piOffIn != nullptr ? *piOffIn : lseek(fdIn, 0, SEEK_CUR);
  off_t iOut = piOffOut != nullptr ? *piOffOut : Write_Position(fdOut);
  ssize_t n = pfnNext(fdIn, piOffIn, fdOut, piOffOut, cbLen, iFlags);
  if (n > 0 && Recording()) {
    std::string strBytes(static_cast<size_t>(n), '\0');
    int iSaved = errno;
    if (Real_Pread(fdIn, &strBytes[0], strBytes.size(), iIn) != n) {
      fprintf(stderr, "power_cut_shim: copy_file_range source not readable\n");
      abort();
    }
    errno = iSaved;
    Record_Write(fdOut, iOut, strBytes.data(), n, "copy_file_range");
  }
  return n;
}

int fsync(int fd) {
  NEXT(fsync);
  int iRet = pfnNext(fd);
  if (iRet == 0) Record_Flush(fd, "fsync");
  return iRet;
}

int fdatasync(int fd) {
  NEXT(fdatasync);
  int iRet = pfnNext(fd);
  if (iRet == 0) Record_Flush(fd, "fdatasync");
  return iRet;
}

int rename(const char *pszOld, const char *pszNew) {
  NEXT(rename);
  Rename_Before tBefore = Before_Rename(AT_FDCWD, pszOld, AT_FDCWD, pszNew);
  int iRet = pfnNext(pszOld, pszNew);
  After_Rename(tBefore, iRet);
  return iRet;
}

int renameat(int fdOld, const char *pszOld, int fdNew, const char *pszNew) {
  NEXT(renameat);
  Rename_Before tBefore = Before_Rename(fdOld, pszOld, fdNew, pszNew);
  int iRet = pfnNext(fdOld, pszOld, fdNew, pszNew);
  After_Rename(tBefore, iRet);
  return iRet;
}

int renameat2(int fdOld, const char *pszOld, int fdNew, const char *pszNew, unsigned int iFlags) {
  NEXT(renameat2);
  Rename_Before tBefore = Before_Rename(fdOld, pszOld, fdNew, pszNew);
  int iRet = pfnNext(fdOld, pszOld, fdNew, pszNew, iFlags);
  After_Rename(tBefore, iRet);
  return iRet;
}

int unlink(const char *pszPath) {
  NEXT(unlink);
  return Unlink_At(AT_FDCWD, pszPath, 0, [&] { return pfnNext(pszPath); });
}

int unlinkat(int fdDir, const char *pszPath, int iFlags) {
  NEXT(unlinkat);
  return Unlink_At(fdDir, pszPath, iFlags, [&] { return pfnNext(fdDir, pszPath, iFlags); });
}

}  // extern "C"

// File utilities.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/fd_owner.h"
#include "platform/linux/beneath.h"
#include "platform/linux/identity_switch.h"
#include "platform/linux/request_context.h"
#include "platform/linux/setup_notice.h"
#include "platform/share_target.h"

using TEXT_EDITOR::Fd_Owner;

namespace {

constexpr size_t kCopyChunk = 1u << 20;

// Copies the bytes of fdSrc (from its start) onto fdDst, an open regular
// file that is rewritten in place, room reserved first. COPY_FILE_DONE on
// success, a negative errno otherwise.
int Copy_File_Descriptors(int fdSrc, int fdDst) {
  struct stat tSrcStat;
  if (fstat(fdSrc, &tSrcStat) != 0) return -errno;
  if (!S_ISREG(tSrcStat.st_mode)) return -EINVAL;
  struct stat tDstStat;
  if (fstat(fdDst, &tDstStat) != 0) return -errno;
  if (!S_ISREG(tDstStat.st_mode)) return -EINVAL;

  // Room for the new content is reserved before the old one is touched, so
  // a full file system refuses the copy and the destination stays as it
  // was. The new bytes then go over the old ones and the rest is cut off.
  if (tSrcStat.st_size > 0) {
    int iRet = 0;
    do {
      iRet = fallocate(fdDst, FALLOC_FL_KEEP_SIZE, 0, tSrcStat.st_size);
    } while (iRet != 0 && errno == EINTR);
    if (iRet != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return -errno;
  }
  std::unique_ptr<char[]> oBuffer(new (std::nothrow) char[kCopyChunk]);
  if (!oBuffer) return -ENOMEM;
  off_t cbCopied = 0;
  while (true) {
    ssize_t nRead = pread(fdSrc, oBuffer.get(), kCopyChunk, cbCopied);
    if (nRead < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (nRead == 0) break;
    ssize_t cbDone = 0;
    while (cbDone < nRead) {
      ssize_t nWritten = pwrite(fdDst, oBuffer.get() + cbDone, static_cast<size_t>(nRead - cbDone),
                                cbCopied + cbDone);
      if (nWritten < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      cbDone += nWritten;
    }
    cbCopied += nRead;
  }
  if (ftruncate(fdDst, cbCopied) != 0) return -errno;
  return COPY_FILE_DONE;
}

}  // namespace

RAIIful_Char_Pointer::~RAIIful_Char_Pointer() { free(ptr); }

int Check_File(const char *pszPath) {
  struct stat tStat;
  return (pszPath != nullptr && lstat(pszPath, &tStat) == 0) ? 1 : 0;
}

int Copy_File(const char *pszSrc, const char *pszDst, int * /*piReserved*/,
              uint64_t * /*pcbCopied*/) {
  if (pszSrc == nullptr || pszDst == nullptr) return -EINVAL;
  Fd_Owner oSrc(open(pszSrc, O_RDONLY | O_CLOEXEC));
  if (oSrc.Get() < 0) return -errno;
  struct stat tSrcStat;
  if (fstat(oSrc.Get(), &tSrcStat) != 0) return -errno;
  if (!S_ISREG(tSrcStat.st_mode)) return -EINVAL;

  // The destination is written through its own inode: never through a
  // symbolic link put in its place, never into a device or FIFO. A new one
  // gets the source's permission bits.
  Fd_Owner oDst(open(pszDst, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     tSrcStat.st_mode & 0777));
  if (oDst.Get() < 0) return -errno;
  int iRet = Copy_File_Descriptors(oSrc.Get(), oDst.Get());
  if (iRet != COPY_FILE_DONE) return iRet;
  if (oDst.Close() != 0) return -errno;
  return COPY_FILE_DONE;
}

bool Share_Walk_Budget_Spent() { return TEXT_EDITOR::Current_Context().Walk_Budget_Spent(); }

int Check_File_As_User(int /*idAuthType*/, const char *pszUser, const char *pszPath) {
  if (pszPath == nullptr) return 0;
  return TEXT_EDITOR::Run_As_Account_Or_Self(pszUser, [pszPath] {
    TEXT_EDITOR::Share_Target tTarget;
    int iRet = TEXT_EDITOR::Prepare_Share_Target(pszPath, tTarget);
    if (iRet == 0) {
      iRet = TEXT_EDITOR::Walk_To_Share_Target(tTarget, TEXT_EDITOR::Target_End::kEntry);
    }
    struct stat tStat;
    if (iRet == 0) {
      const int fdDir = tTarget.oParent.Get();
      iRet = fstatat(fdDir, tTarget.strLeaf.c_str(), &tStat, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : -errno;
    }
    // The folder itself exists; what cannot be reached is not there, unless
    // the user may not look.
    if (iRet == -EISDIR) iRet = 1;
    if (iRet < 0 && iRet != -EACCES) iRet = 0;
    return iRet;
  });
}

int Get_Volume_Id(const char *pszPath) {
  const int idVolume = TEXT_EDITOR::Volume_Of_Path(pszPath);
  // The volume's temporary folder is asked for next; a volume set up
  // without it is worth a line in the web server's log.
  if (idVolume > 0) TEXT_EDITOR::Check_Volume_Temp_Folder(idVolume);
  return idVolume;
}

char *Allocate_Dirname(const char *pszPath) {
  if (pszPath == nullptr) return nullptr;
  // As dirname(3): trailing slashes do not count; no slash gives ".", and a
  // path directly under "/" gives "/".
  size_t cbPath = strlen(pszPath);
  while (cbPath > 1 && pszPath[cbPath - 1] == '/') --cbPath;
  while (cbPath > 0 && pszPath[cbPath - 1] != '/') --cbPath;
  if (cbPath == 0) return strdup(".");
  while (cbPath > 1 && pszPath[cbPath - 1] == '/') --cbPath;
  return strndup(pszPath, cbPath);
}

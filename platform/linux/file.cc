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

#include "platform/linux/fd_owner.h"
#include "platform/linux/setup_notice.h"

using TEXT_EDITOR::Fd_Owner;

namespace {

constexpr size_t kCopyChunk = 1u << 20;

int Write_All(int fd, const char *pData, size_t cbData) {
  while (cbData > 0) {
    ssize_t nWritten = write(fd, pData, cbData);
    if (nWritten < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    pData += nWritten;
    cbData -= static_cast<size_t>(nWritten);
  }
  return 0;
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
  if (oSrc.fd < 0) return -errno;
  struct stat tSrcStat;
  if (fstat(oSrc.fd, &tSrcStat) != 0) return -errno;
  if (!S_ISREG(tSrcStat.st_mode)) return -EINVAL;

  // The destination is written through its own inode: never through a
  // symbolic link put in its place, never into a device or FIFO. A new one
  // gets the source's permission bits.
  Fd_Owner oDst(open(pszDst, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     tSrcStat.st_mode & 0777));
  if (oDst.fd < 0) return -errno;
  struct stat tDstStat;
  if (fstat(oDst.fd, &tDstStat) != 0) return -errno;
  if (!S_ISREG(tDstStat.st_mode)) return -EINVAL;

  // Room for the new content is reserved before the old one is touched, so
  // a full file system refuses the copy and the destination stays as it
  // was. The new bytes then go over the old ones and the rest is cut off.
  if (tSrcStat.st_size > 0) {
    int iRet = 0;
    do {
      iRet = fallocate(oDst.fd, FALLOC_FL_KEEP_SIZE, 0, tSrcStat.st_size);
    } while (iRet != 0 && errno == EINTR);
    if (iRet != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return -errno;
  }
  std::unique_ptr<char[]> oBuffer(new (std::nothrow) char[kCopyChunk]);
  if (!oBuffer) return -ENOMEM;
  off_t cbCopied = 0;
  while (true) {
    ssize_t nRead = read(oSrc.fd, oBuffer.get(), kCopyChunk);
    if (nRead < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (nRead == 0) break;
    int iRet = Write_All(oDst.fd, oBuffer.get(), static_cast<size_t>(nRead));
    if (iRet < 0) return iRet;
    cbCopied += nRead;
  }
  if (ftruncate(oDst.fd, cbCopied) != 0) return -errno;
  if (oDst.Close() != 0) return -errno;
  return COPY_FILE_DONE;
}

int Get_Volume_Id(const char *pszPath) {
  static const char kPrefix[] = "/volume";
  const size_t cbPrefix = sizeof(kPrefix) - 1;
  if (pszPath == nullptr || strncmp(pszPath, kPrefix, cbPrefix) != 0) return -EINVAL;
  const char *p = pszPath + cbPrefix;
  // A decimal number from 1, without leading zeros.
  if (*p < '1' || *p > '9') return -EINVAL;
  long nVolume = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    nVolume = nVolume * 10 + (*p - '0');
    if (nVolume > 1000000) return -EINVAL;
  }
  if (*p != '\0' && *p != '/') return -EINVAL;
  // The volume's temporary folder is asked for next; a volume set up
  // without it is worth a line in the web server's log.
  TEXT_EDITOR::Check_Volume_Temp_Folder(static_cast<int>(nVolume));
  return static_cast<int>(nVolume);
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

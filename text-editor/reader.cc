// The reader of a file's bytes and the version of a file. See
// content_operator.h.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>

#include "platform/fd_owner.h"
#include "platform/share_target.h"
#include "text-editor/content_operator.h"

using std::string;
using TEXT_EDITOR::Open_Share_Target_File;
using TEXT_EDITOR::Prepare_Share_Target;

string File_Version(const struct stat &tStat) {
  const unsigned long long aFields[] = {
      static_cast<unsigned long long>(tStat.st_dev),
      static_cast<unsigned long long>(tStat.st_ino),
      static_cast<unsigned long long>(tStat.st_size),
      static_cast<unsigned long long>(tStat.st_mtim.tv_sec) * 1000000000ull +
          static_cast<unsigned long long>(tStat.st_mtim.tv_nsec),
      static_cast<unsigned long long>(tStat.st_ctim.tv_sec) * 1000000000ull +
          static_cast<unsigned long long>(tStat.st_ctim.tv_nsec),
  };
  // Each field in lower-case hexadecimal, joined by "-".
  char szVersion[5 * 17];
  size_t cbVersion = 0;
  for (unsigned long long nField : aFields) {
    int cbField = snprintf(szVersion + cbVersion, sizeof szVersion - cbVersion,
                           cbVersion == 0 ? "%llx" : "-%llx", nField);
    if (cbField < 0) return string();
    cbVersion += static_cast<size_t>(cbField);
  }
  return string(szVersion, cbVersion);
}

namespace {

// The reader behind the two above: the file's bytes into a buffer that is
// not cleared first, and, when pstrVersion is not null, its version.
int Read_File_Bytes(const char *pszFile, Byte_Buffer &oContent, string *pstrVersion,
                    Read_File_Facts *ptFacts) {
  if (pszFile == nullptr) return -EINVAL;

  // The file is reached beneath its share's folder, at this moment and with
  // the process's identity, and everything that follows is asked of the
  // opened file: no name swapped meanwhile leads anywhere else. O_NONBLOCK
  // keeps a named pipe from blocking the open; only a regular file is read.
  TEXT_EDITOR::Share_Target tTarget;
  const int iPrepared = Prepare_Share_Target(pszFile, tTarget);
  if (iPrepared < 0) return iPrepared;
  TEXT_EDITOR::Fd_Owner &oFile = tTarget.oFile;
  oFile.Reset(Open_Share_Target_File(tTarget, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (oFile.Get() < 0) return oFile.Get();
  const bool bLink = tTarget.bLink;
  struct stat tStat;
  if (fstat(oFile.Get(), &tStat) != 0) return -errno;
  if (!S_ISREG(tStat.st_mode)) return -EINVAL;
  if (tStat.st_size > kMaxFileSize) return -E2BIG;
  if (ptFacts != nullptr) {
    // Asked of the open file with the identity that opened it, as a write
    // would be: no second lookup of the name.
    ptFacts->bLink = bLink;
    ptFacts->bWritable = faccessat(oFile.Get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0;
  }

  if (pstrVersion != nullptr) {
    // Taken before the read: a change while reading leaves a version that
    // no longer matches the file.
    try {
      *pstrVersion = File_Version(tStat);
    } catch (const std::bad_alloc &) {
      return -ENOMEM;
    }
  }
  Byte_Buffer oRead;
  const size_t cbSize = static_cast<size_t>(tStat.st_size);
  if (!oRead.Allocate(cbSize)) return -ENOMEM;
  size_t cbRead = 0;
  while (cbRead < cbSize) {
    ssize_t nRead = read(oFile.Get(), oRead.pData + cbRead, cbSize - cbRead);
    if (nRead < 0) {
      if (errno == EINTR) continue;
      // A read error is not a short file: nothing is handed on.
      return -errno;
    }
    if (nRead == 0) break;  // the file shrank: the text is what was read
    cbRead += static_cast<size_t>(nRead);
  }
  oRead.cbData = cbRead;
  oContent.Swap(oRead);
  return 0;
}

}  // namespace

int Read_Content(const char *pszFile, string &strContent) {
  Byte_Buffer oBytes;
  int iRet = Read_File_Bytes(pszFile, oBytes, nullptr, nullptr);
  if (iRet < 0) return iRet;
  try {
    strContent.assign(oBytes.pData, oBytes.cbData);
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  return 0;
}

int Read_Content_Bytes(const char *pszFile, Byte_Buffer &oContent, string *pstrVersion,
                       Read_File_Facts *ptFacts) {
  return Read_File_Bytes(pszFile, oContent, pstrVersion, ptFacts);
}

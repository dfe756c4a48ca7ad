// File utilities.
#ifndef PLATFORM_FILE_H_
#define PLATFORM_FILE_H_

#include <cstdint>

// Owns one malloc'ed string and frees it when destroyed.
class RAIIful_Char_Pointer {
 public:
  RAIIful_Char_Pointer() = default;
  explicit RAIIful_Char_Pointer(char *p) : ptr(p) {}
  ~RAIIful_Char_Pointer();
  RAIIful_Char_Pointer(const RAIIful_Char_Pointer &) = delete;
  RAIIful_Char_Pointer &operator=(const RAIIful_Char_Pointer &) = delete;

  char *ptr = nullptr;
};

// Result of a successful Copy_File.
enum { COPY_FILE_DONE = 214 };

// Non-zero when the directory entry exists (symbolic links not followed).
int Check_File(const char *pszPath);

// Copies the source's bytes onto the destination, creating it (with the
// source's permission bits) when missing, else rewriting it in place so that
// it keeps its inode. Room for the content is reserved first, so a full file
// system leaves an existing destination unchanged. A destination that is a
// symbolic link or not a regular file is refused. COPY_FILE_DONE on success,
// a negative errno otherwise. The last two arguments are unused.
int Copy_File(const char *pszSrc, const char *pszDst, int *piReserved, uint64_t *pcbCopied);

// N for a path "/volumeN" or "/volumeN/...", negative otherwise.
int Get_Volume_Id(const char *pszPath);

// A malloc'ed copy of the directory part of pszPath, or null.
char *Allocate_Dirname(const char *pszPath);

#endif  // PLATFORM_FILE_H_

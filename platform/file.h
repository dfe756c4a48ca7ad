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

// The room a path of a share takes, its NUL included.
constexpr int kPathRoom = 4096;

// Result of a successful Copy_File.
enum { COPY_FILE_DONE = 214 };

// Non-zero when the directory entry exists (symbolic links not followed).
// The editor itself asks this through Check_File_As_User; the operation
// stays for the appliance's other programs, which link to it.
int Check_File(const char *pszPath);

// Copies the source's bytes onto the destination, creating it (with the
// source's permission bits) when missing, else rewriting it in place so that
// it keeps its inode. Room for the content is reserved first, so a full file
// system leaves an existing destination unchanged. A destination that is a
// symbolic link or not a regular file is refused. COPY_FILE_DONE on success,
// a negative errno otherwise. The last two arguments are unused. The editor
// never copies across volumes (its temporary file is made on the target's
// own); the operation stays for the appliance's other programs.
int Copy_File(const char *pszSrc, const char *pszDst, int *piReserved, uint64_t *pcbCopied);

// Files of a share are reached from the share's own folder, one component
// at a time, with the process's present identity (share_target.h); a
// symbolic link on the way is followed while it stays beneath that folder.
// Whether the request's walks beneath the shares have spent its budget of
// steps, so that a walk that failed may have failed for that alone.
bool Share_Walk_Budget_Spent();

// Whether the user may see that pszPath exists, looked up beneath its
// share's folder with the user's identity (the caller's identity is back
// afterwards): 1 when the directory entry exists, 0 when it does not,
// -EACCES when the user may not look into the folder that would hold it
// (or the path leads outside its share), another negative value when the
// user's identity cannot be taken.
int Check_File_As_User(int idAuthType, const char *pszUser, const char *pszPath);

// The save's temporary file, for a request ended by its time limit, which
// removes the file noted then: Kestrix_Note_Temp_File notes the file open as
// fdFile under pszName in the folder open as fdDir (both descriptors stay
// open while it is noted; one file at a time, a new note replaces the last),
// Kestrix_Forget_Temp_File forgets it: before the file takes its target's
// name, and once it is removed.
void Kestrix_Note_Temp_File(int fdDir, const char *pszName, int fdFile);
void Kestrix_Forget_Temp_File();

// N for a path "/volumeN" or "/volumeN/...", negative otherwise.
int Get_Volume_Id(const char *pszPath);

// A malloc'ed copy of the directory part of pszPath, or null.
char *Allocate_Dirname(const char *pszPath);

#endif  // PLATFORM_FILE_H_

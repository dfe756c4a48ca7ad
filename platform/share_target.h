// A file of a share as a save or an open finds it, once: the share that
// governs the absolute path and that share's folder; then, walked beneath
// that folder with the process's present identity, the folder that holds
// the last component and its name there; and the file itself, which the
// caller opens through that folder. Every later step of the request works
// from these descriptors and this record: the path is not looked up again.
//
//   Prepare_Share_Target("/volume1/docs/sub/a.txt", t)
//       t: share [docs] (its ACL mode), volume 1, its folder /volume1/docs,
//          below it "sub/a.txt"
//   Walk_To_Share_Target(t, Target_End::kEntry)
//       t.oParent: docs/sub, t.strLeaf: "a.txt"
//   Walk_To_Share_Target(t, Target_End::kLinked), a.txt -> ../b.txt
//       t.oParent: docs, t.strLeaf: "b.txt", t.bLink
//
// The platform operations that take an absolute path
// (Kestrix_Get_Share_Privilege, Check_Vexil_On_Moved_File, ...) are these
// steps on a target made for that one call.
#ifndef PLATFORM_SHARE_TARGET_H_
#define PLATFORM_SHARE_TARGET_H_

#include <sys/stat.h>

#include <string>

#include "platform/access.h"
#include "platform/fd_owner.h"

namespace TEXT_EDITOR {

// Where a walk to a target ends.
enum class Target_End {
  kEntry,   // the directory entry of the path's last component
  kLinked,  // the entry a symbolic link in the last place leads to (which
            // need not exist); the entry itself when there is no link
};

struct Share_Target {
  Share_Target() = default;
  Share_Target(const Share_Target &) = delete;
  Share_Target &operator=(const Share_Target &) = delete;

  // Made by Prepare_Share_Target.
  std::string strPath;           // the absolute path as given, for messages
  int iShare = -1;               // the platform's own index of the share
  int iAclMode = ACL_MODE_UNIX;  // or ACL_MODE_ACL, as the share says
  bool bOnVolume = false;        // the path begins with "/volume"
  int idVolume = -1;             // N for a path on "/volumeN", else negative
  int fdFolder = -1;             // the share's folder, the platform's own
  int iFolderError = 0;          // why the folder could not be opened, or 0
  std::string strRest;           // the path below the folder ("" for the folder)

  // Made by Walk_To_Share_Target.
  Fd_Owner oParent{-1};  // O_PATH: the folder that holds the last component
  std::string strLeaf;   // its name there
  bool bLink = false;    // a link in the last place was followed

  // The file itself, for the caller to fill: open while the request uses
  // it, with what fstat said of it.
  Fd_Owner oFile{-1};
  struct stat tStat {};
  bool bExists = false;
};

// Finds the share that governs the absolute path pszPath and that share's
// folder, into tTarget, which is fresh. 0, or -EACCES for a path that is
// not absolute or that no share holds, -EIO when the configuration cannot
// be read. A folder that cannot be opened is not a failure here: the walk
// fails with it (iFolderError).
int Prepare_Share_Target(const char *pszPath, Share_Target &tTarget);

// Walks tTarget's path beneath the share's folder with the process's
// present identity, to the folder that holds its last component (eEnd):
// oParent, strLeaf and bLink. 0, or a negative errno: -EISDIR for the
// share's folder itself, -EACCES for a path that leads outside the share
// (or that no share holds), -ENAMETOOLONG for a last component of kPathRoom
// bytes or more, what the kernel says for each step otherwise.
int Walk_To_Share_Target(Share_Target &tTarget, Target_End eEnd);

// Opens the file of tTarget's path with iFlags (as for open(2), O_CREAT not
// allowed; a link in the last place followed beneath the share, bLink
// telling), with the process's present identity. The descriptor, which the
// caller owns, or a negative errno as Walk_To_Share_Target's.
int Open_Share_Target_File(Share_Target &tTarget, int iFlags);

// Opens the entry pszName (one component) of the folder that tTarget's
// path names, with iFlags, as Open_Share_Target_File opens a path: a link
// there is followed beneath the share. The descriptor, or a negative errno.
int Open_Share_Target_Entry(const Share_Target &tFolder, const char *pszName, int iFlags);

// Whether tTarget's share hides the entry pszName (one component) from its
// users ("veto files"), and whether a listing marks it hidden ("hide dot
// files", "hide files"), as Is_Share_Hidden_Name and Is_Share_Marked_Hidden
// tell it for the folder that tTarget's path names.
bool Share_Target_Vetoes(const Share_Target &tFolder, const char *pszName);
bool Share_Target_Marks_Hidden(const Share_Target &tFolder, const char *pszName);

// The user's privilege on tTarget's share (SHARE_PRIV_*, access.h), as
// Kestrix_Get_Share_Privilege tells it. 0, or negative when it cannot be
// told.
int Share_Target_Privilege(const Share_Target &tTarget, const char *pszUser, int *piPrivilege);

// The permission bits (PERMISSION_*, access.h) that the kernel grants the
// process's present identity on the entry tTarget.strLeaf of oParent (a
// link there followed). Negative when the entry cannot be looked at.
int Share_Target_Permission(const Share_Target &tTarget, unsigned int *pidPermission);

// Makes the file open as fdFile, just put under tTarget's name in oParent,
// look like one that tTarget's share made there (Check_Vexil_On_Moved_File
// with the share's ACL mode). Must run as root. 0, or a negative errno.
int Fix_Up_Share_Target(const Share_Target &tTarget, const char *pszUser, int fdFile);

// tTarget's volume number (idVolume), for the folder of temporary files
// that a save makes there, as Get_Volume_Id gives it (its notice
// included); negative when the path names no volume.
int Share_Target_Volume(const Share_Target &tTarget);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_SHARE_TARGET_H_

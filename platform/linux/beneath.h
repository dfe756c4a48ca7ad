// The request's shares and the walk beneath a share's folder.
//
// The configuration is read once and kept for the rest of the process (read
// again only when the file itself changes), and each share's folder is
// opened once. Every file that the platform reaches for a request is then
// reached from that folder's descriptor, one component at a time, with the
// process's present identity: no step leaves the folder, whatever the names
// on the way are swapped for while the request runs.
#ifndef PLATFORM_LINUX_BENEATH_H_
#define PLATFORM_LINUX_BENEATH_H_

#include <string>
#include <vector>

#include "platform/linux/smb_conf.h"
#include "platform/share_target.h"

namespace TEXT_EDITOR {

// The shares of the configuration file, or null when it cannot be read or
// is malformed. The list stays valid until the next call.
const std::vector<Smb_Share> *Request_Shares();

// Adds the share that [homes] gives the account the name names, when no
// share of that name exists (see Home_Share); the home share added for an
// earlier request goes. True when one was added.
bool Serve_Home(const char *pName, size_t cbName, const char *pszUser);

// Records the share that the request's virtual path named (see
// Kestrix_Virtual_Path_To_Absolute_Path): within the request its rules and
// its folder govern every path beneath its own, also beneath another share
// nested inside it. Null forgets it.
void Set_Request_Share(const Smb_Share *ptShare);

// The share the request's virtual path named, or null.
const Smb_Share *Request_Share();

// The share that governs the absolute path pszPath: the request's share when
// it holds the path, else the one whose path is the longest whole-component
// prefix (as Find_Share_Holding). Null when none holds it or the
// configuration cannot be read.
const Smb_Share *Share_Holding(const char *pszPath);

// How the walk treats the last component.
enum class Walk_End {
  kParent,  // stop at the directory that holds it
  kOpen,    // open it with the given flags, a symbolic link followed
  // stop at the directory that holds the file it names, a symbolic link in
  // its place followed first
  kParentOfTarget,
};

// Walks pszPath beneath the folder of the share that holds it. With kParent
// the result is an O_PATH descriptor on the directory that holds the last
// component, whose name goes to *pstrLeaf; with kOpen it is a descriptor
// opened with iFlags (O_NOFOLLOW is added to every step, O_CREAT is not
// allowed). Symbolic links on the way are followed while they stay beneath
// the folder: a relative one from the directory that holds it, an absolute
// one that names a place inside the share's path from the folder itself.
// With kParentOfTarget the result is as with kParent, for the name a link
// in the last place leads to (an entry that need not exist). With either,
// *pbLink (when given) tells whether a link was followed in the last place.
// A name that the share's "veto files" hides is not there: -ENOENT with
// kOpen, -EACCES with kParent (a save to it is refused). Negative errno on
// failure: -EACCES for a path that leads outside the share (or that no share
// holds; *pbOutside is then set when given), -ELOOP after 40 links or once
// the request's budget of steps is spent (kRequestWalkSteps), and what
// the kernel says for each step (-ENOENT, -ENOTDIR, -EACCES, -ENAMETOOLONG,
// ...). The caller owns the descriptor.
//
//   share [docs] at /volume1/docs, links in it:
//     up -> ..          "/volume1/docs/sub/up/a.txt"  opens docs/a.txt
//     out -> /etc       "/volume1/docs/out/passwd"    -EACCES, outside
//     in -> /volume1/docs/sub   followed from the folder
//     loop -> loop      -ELOOP;   gone -> nowhere   -ENOENT
int Walk_Beneath(const char *pszPath, Walk_End eEnd, int iFlags, std::string *pstrLeaf,
                 bool *pbOutside = nullptr, bool *pbLink = nullptr);

// What a walk found besides its descriptor.
struct Walk_Outcome {
  std::string strLeaf;    // the last component's name (kParent, kParentOfTarget)
  bool bOutside = false;  // the path leads outside the share
  bool bLink = false;     // a link in the last place was followed
};

// Walk_Beneath for a target that Prepare_Share_Target made (share.h's
// Share_Target): the share and its folder are the target's, and only the
// path below the folder is walked. Results as Walk_Beneath's.
int Walk_Target(const Share_Target &tTarget, Walk_End eEnd, int iFlags, Walk_Outcome &tOutcome);

// N for a path "/volumeN" or "/volumeN/..." (N a decimal number from 1,
// without leading zeros), negative otherwise: Get_Volume_Id without its
// notice (share_target.cc).
int Volume_Of_Path(const char *pszPath);

// The share that governs the absolute path pszPath (Share_Holding), the
// path below its folder and the folder itself (or why it cannot be
// opened), into tTarget: Prepare_Share_Target's lookup. 0, -EACCES when no
// share holds the path, -EIO when the configuration cannot be read.
int Find_Share_Of(const char *pszPath, Share_Target &tTarget);

// The share of a target that Prepare_Share_Target made, or null.
const Smb_Share *Target_Share(const Share_Target &tTarget);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_BENEATH_H_

// The Samba configuration reader: shares, their privileges, and the
// resolution of virtual paths into them.
#ifndef PLATFORM_LINUX_SMB_CONF_H_
#define PLATFORM_LINUX_SMB_CONF_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace TEXT_EDITOR {

// One share section with the parameters this layer uses.
struct Smb_Share {
  std::string strName;  // as the section header spells it
  std::string strPath;  // absolute, without "." or empty components or a
                        // trailing '/'; empty when unset or unusable
  bool bReadOnly = true;
  bool bInheritAcls = false;
  mode_t idCreateMask = 0744;
  mode_t idForceCreateMode = 0;
  std::vector<std::string> vecValidUsers;
  std::vector<std::string> vecInvalidUsers;
  std::vector<std::string> vecReadList;
  std::vector<std::string> vecWriteList;
};

// Parses a configuration text into its shares, in file order. A section
// that appears twice continues the first one. False (and no shares) when a
// section header is malformed, as Samba refuses such a file.
bool Parse_Smb_Conf(const char *pData, size_t cbData, std::vector<Smb_Share> &vecShares);

// The configuration file: $TEXT_EDITOR_SMB_CONF, else /etc/samba/smb.conf.
const char *Smb_Conf_Path();

// Reads and parses the configuration file. False when it cannot be read or
// is malformed.
bool Load_Smb_Conf(std::vector<Smb_Share> &vecShares);

// The share of that name, ignoring case; null when there is none.
const Smb_Share *Find_Share_By_Name(const std::vector<Smb_Share> &vecShares, const char *pName,
                                    size_t cbName);

// The share whose path is the longest whole-component prefix of the
// absolute path pszPath; null when none holds it (or the path holds a ".."
// component).
const Smb_Share *Find_Share_Holding(const std::vector<Smb_Share> &vecShares, const char *pszPath);

// A user's privilege on a share (1 read-only, 2 read-write, 3 no access),
// given the names of the groups the user belongs to.
int Share_Privilege(const Smb_Share &oShare, const std::string &strUser,
                    const std::vector<std::string> &vecGroups);

// Resolves "/<share>/<path in the share>" into szAbsPath (cbAbsPath bytes,
// NUL included): the share's path joined with the rest, empty and "."
// components dropped. Fails (negative) for a ".." component, a missing or
// unknown share, a result that does not fit, or a path whose existing part,
// its symbolic links followed, lies outside the share's own path. The index
// of the share goes to *piShareIndex when it is not null.
int Resolve_Virtual_Path(const std::vector<Smb_Share> &vecShares, const char *pszVirtual,
                         size_t cbAbsPath, char *szAbsPath, int *piShareIndex);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_SMB_CONF_H_

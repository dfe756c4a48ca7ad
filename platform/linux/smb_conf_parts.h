// What the files of the Samba configuration reader share among themselves
// (the rest of the platform includes smb_conf.h): a name without case, an
// account found by name, and the substitutions in a share's values.
#ifndef PLATFORM_LINUX_SMB_CONF_PARTS_H_
#define PLATFORM_LINUX_SMB_CONF_PARTS_H_

#include <sys/types.h>

#include <string>

namespace TEXT_EDITOR {

struct Smb_Client;

// The text with its ASCII capitals made small (smb_names.cc).
std::string Lower_Text(const std::string &strText);

// An account's record from the user database; false when there is none
// (smb_names.cc).
bool Find_Passwd(const char *pszName, std::string *pstrName, uid_t *pidUser, gid_t *pidGroup,
                 std::string *pstrHome);

// %S (the share), %U and %u (the user), %G and %g (the user's primary
// group), %H (the user's home), %I (the client's address); any other "%x"
// stays as written (share_rules.cc).
std::string Substitute(const std::string &strText, const std::string &strShare,
                       const Smb_Client &oClient);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_SMB_CONF_PARTS_H_

// The Samba configuration reader: shares, their privileges, and the
// resolution of virtual paths into them. The rest of the platform includes
// this header alone; what it declares is defined in four files of one job
// each, named in the headings below, which share smb_conf_parts.h.
#ifndef PLATFORM_LINUX_SMB_CONF_H_
#define PLATFORM_LINUX_SMB_CONF_H_

#include <sys/stat.h>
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
  bool bInheritPermissions = false;
  bool bMapArchive = true;
  // "force group" as written ("+name": only for the group's members).
  std::string strForceGroup;
  std::string strForceUser;     // "force user": the account of every file operation
  bool bCaseSensitive = false;  // "case sensitive = yes" (auto and no: without case)
  bool bBrowseable = true;
  // [homes]: whether a user's own home is listed (the [global] default,
  // as Samba lists the home it adds, whatever [homes] says).
  bool bHomeBrowseable = true;
  bool bHideDotFiles = true;
  // "hide files": wildcard patterns, compared as "veto files" are.
  std::vector<std::string> vecHideFiles;
  std::vector<std::string> vecValidUsers;
  std::vector<std::string> vecInvalidUsers;
  std::vector<std::string> vecReadList;
  std::vector<std::string> vecWriteList;
  bool bAvailable = true;
  // "veto files": wildcard patterns ('*', '?'), matched without case
  // (Unicode's simple case mapping, as Samba) unless "case sensitive".
  std::vector<std::string> vecVetoFiles;
  std::vector<std::string> vecHostsAllow;
  std::vector<std::string> vecHostsDeny;
  // The path as written, for [homes] (whose path may hold %S and %U).
  std::string strRawPath;
};

// Who asks: the session user and what the lists and substitutions need of
// the account.
struct Smb_Client {
  std::string strUser;
  std::vector<std::string> vecGroups;  // the names of every group of the user
  std::string strPrimaryGroup;
  std::string strHome;
  std::string strAddr;  // the client's address, empty when not known
};

// A file that an "include" line named, as the reading found it: whether it
// exists, and its status then, so that a later reading can tell whether it
// changed.
struct Smb_Conf_File {
  std::string strPath;
  bool bExists = false;
  struct stat tStat {};
};

// What a reading of the configuration needs and finds beyond the shares:
// the client, for the substitutions in the names of included files (%U the
// user, %G the user's primary group, %I and %m the client's address), and
// every file an include named, in the order they were met.
struct Smb_Conf_Reading {
  Smb_Client oClient;
  std::vector<Smb_Conf_File> vecFiles;
  // An included file that exists but could not be read, and why (errno).
  std::string strUnreadable;
  int iUnreadable = 0;
};

// Reading the configuration (smb_conf_parser.cc).

// Parses a configuration text into its shares, in file order. A section
// that appears twice continues the first one; a share with "available = no"
// is left out. False (and no shares) when a section header is malformed, as
// Samba refuses such a file. The [homes] section, when there is one, goes to
// *ptHomes (and *pbHomes is set) when they are given.
//
// "include = FILE" is read where it stands, as Samba reads it: its lines
// go on the section the include stands in, a section they open goes on
// after it, includes nest, and a file that does not exist is skipped. A
// file that exists but cannot be read, or includes nested more than 100
// deep, make the whole text unreadable (false): rules left out could let
// in whom they keep out. Without ptReading the substitutions are empty.
bool Parse_Smb_Conf(const char *pData, size_t cbData, std::vector<Smb_Share> &vecShares,
                    Smb_Share *ptHomes = nullptr, bool *pbHomes = nullptr,
                    Smb_Conf_Reading *ptReading = nullptr);

// The configuration file: $TEXT_EDITOR_SMB_CONF, else /etc/samba/smb.conf.
const char *Smb_Conf_Path();

// Reads and parses the configuration file (Parse_Smb_Conf). False when it
// cannot be read or is malformed.
bool Load_Smb_Conf(std::vector<Smb_Share> &vecShares, Smb_Share *ptHomes = nullptr,
                   bool *pbHomes = nullptr, Smb_Conf_Reading *ptReading = nullptr);

// Shares and paths (smb_conf.cc).

// The components of a path, empty ones and "." left out; ".." is kept.
std::vector<std::string> Path_Components(const std::string &strPath);

// An absolute path in the form the share records keep; empty when the path
// is relative or holds "..".
std::string Normal_Path(const char *pszPath);

// The share of that name, ignoring case; null when there is none.
const Smb_Share *Find_Share_By_Name(const std::vector<Smb_Share> &vecShares, const char *pName,
                                    size_t cbName);

// The share whose path is the longest whole-component prefix of the
// absolute path pszPath; null when none holds it (or the path holds a ".."
// component).
const Smb_Share *Find_Share_Holding(const std::vector<Smb_Share> &vecShares, const char *pszPath);

// Resolves "/<share>/<path in the share>" into szAbsPath (cbAbsPath bytes,
// NUL included): the share's path joined with the rest, empty and "."
// components dropped. Fails (negative) for a ".." component, a missing or
// unknown share, or a result that does not fit. No file is looked at: where
// the path leads is the walk's to find, as the user. The index of the share
// goes to *piShareIndex when it is not null.
int Resolve_Virtual_Path(const std::vector<Smb_Share> &vecShares, const char *pszVirtual,
                         size_t cbAbsPath, char *szAbsPath, int *piShareIndex);

// The share [homes] gives the account that the name pName (cbName bytes)
// names, as Samba does: its name is the account's name, its path the
// template's with %S and %U expanded, or the account's home directory when
// the template has none. False when the name names no account (or root, or
// an account without a usable home).
bool Home_Share(const Smb_Share &oHomes, const char *pName, size_t cbName, const char *pszUser,
                Smb_Share &oShare);

// Samba's substitutions in a share's path for the client: %S the share,
// %U and %u the user, %G and %g the user's primary group, %H the user's
// home, %I the client's address. Empty (no usable path) when a value it
// needs is unknown, or holds a '/' (it would lead elsewhere).
std::string Substitute_Share_Path(const std::string &strRawPath, const std::string &strShare,
                                  const Smb_Client &oClient);

// Who may use a share (share_rules.cc).

// A user's privilege on a share (1 read-only, 2 read-write, 3 no access),
// given the names of the groups the user belongs to. The lists take the
// forms of smb.conf(5): a plain name is an account (the lower-case spelling
// looked up first), "@name" a netgroup or else a UNIX group, "+name" a UNIX
// group, "&name" a netgroup, "+&name" and "&+name" both; %S, %U, %u, %G,
// %g, %H, %I are substituted first. A host that "hosts allow" / "hosts
// deny" keep out has no access.
int Share_Privilege(const Smb_Share &oShare, const Smb_Client &oClient);
int Share_Privilege(const Smb_Share &oShare, const std::string &strUser,
                    const std::vector<std::string> &vecGroups);

// Whether "hosts allow" and "hosts deny" let the address in, as Samba
// decides: no lists, or no address, let everyone in. Names other than
// addresses are never looked up and match nothing.
bool Host_Allowed(const Smb_Share &oShare, const std::string &strAddr);

// Names in a share (smb_names.cc).

// Whether the share's "veto files" hide the name (one path component).
bool Is_Vetoed(const Smb_Share &oShare, const char *pName, size_t cbName);

// Whether a listing of the share marks the name hidden, as Samba gives it
// the hidden attribute: "hide dot files" (default yes) for a name that
// starts with '.', and "hide files".
bool Is_Marked_Hidden(const Smb_Share &oShare, const char *pName, size_t cbName);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_SMB_CONF_H_

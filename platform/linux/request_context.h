// The request context: what one request finds once, after its session
// check, and every later platform operation of the request uses.
//
//   Kestrix_Cgi_Revive_Session   makes the context with the session's account
//   Kestrix_Virtual_Path_To_...  reads the configuration (one stat, one read),
//                                names the request's share, opens its folder
//   every later operation        the same account, shares and folder; each
//                                way from a share's folder to a directory is
//                                walked once per identity (beneath.cc)
//   End_Request                  after the reply: the context and every
//                                descriptor it holds are released
//
// The platform operations take no handle of the request (their names and
// arguments are fixed), so they find the context through Current_Context().
// Code that uses the platform without serving a request (the tests) gets a
// context of the process instead, which looks at the configuration on every
// use, reads it again when it changed, and keeps no walk.
#ifndef PLATFORM_LINUX_REQUEST_CONTEXT_H_
#define PLATFORM_LINUX_REQUEST_CONTEXT_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/identity_switch.h"
#include "platform/linux/smb_conf.h"

namespace TEXT_EDITOR {

// One share's folder, opened when first used.
struct Share_Folder {
  int fd = -1;
  std::string strReal;  // the folder's path with its links resolved
};

// The configuration as it was read, and the file it was read from.
struct Share_Config {
  Share_Config() = default;
  ~Share_Config() { Drop(); }
  Share_Config(const Share_Config &) = delete;
  Share_Config &operator=(const Share_Config &) = delete;

  bool bLoaded = false;
  // Whether this request looked at the file: a reading kept from a request
  // before is used once the file is seen unchanged.
  bool bChecked = false;
  std::string strFile;
  struct stat tFile {};
  std::vector<Smb_Share> vecShares;
  std::vector<Share_Folder> vecFolders;
  // The files its include lines named, as they were read.
  std::vector<Smb_Conf_File> vecIncluded;
  // The client it was read for: its substitutions are that client's.
  Smb_Client oReadFor;
  // [homes], and whether the last share of vecShares is one it made.
  bool bHomes = false;
  Smb_Share oHomes;
  bool bHomeServed = false;
  // The share the request's virtual path named; -1 for none.
  int iRequestShare = -1;

  // Closes the folders and forgets the shares.
  void Drop();
};

// The way a walk found from a share's folder to the directory that holds a
// path's last component: the directories on it (the folder first, not
// owned; the others owned), or why there is none.
struct Walked_Way {
  Walked_Way() = default;
  ~Walked_Way();
  Walked_Way(const Walked_Way &) = delete;
  Walked_Way &operator=(const Walked_Way &) = delete;

  size_t iShare = 0;
  std::string strParent;  // the components above the last one, '/' between
  uid_t idWalker = 0;     // the effective uid the walk ran with
  int iResult = 0;        // 0, or why the way ends early
  bool bOutside = false;  // the way leads out of the share
  int nLinks = 0;         // symbolic links followed on it
  std::vector<int> vecDirs;
};

// The steps that all walks beneath the shares may take in one request:
// each walk is bounded as the kernel bounds a lookup (40 links, each name at
// most 4096 bytes), and the request as a whole by as many steps as two of
// the longest such lookups take (41 names of 4096 bytes, a step per two
// bytes: 167936), so that no request of any action can be made to walk for
// long. An ordinary request takes tens of steps, a listing of 10000 links a
// few for each.
constexpr size_t kRequestWalkSteps = 2 * 41 * 4096 / 2;

// What the writer told of the request's save, for its line in the system
// log (save_log.h).
struct Save_Notes {
  std::string strRoad;  // empty until the writer chose one
  size_t cbText = 0;
  std::string strStep;  // the first step that failed; empty for none
  int iErrno = 0;
  std::string strReason;  // why the write failed; empty when it did not
};

// The session's account, looked up once.
struct Request_Account {
  std::string strName;  // as the session names it
  bool bFound = false;
  Process_Identity oIdentity;
  Smb_Client oClient;  // its groups' names, home and the client's address
};

class Request_Context {
 public:
  // bRequest: the context of a request being served (see above).
  explicit Request_Context(bool bRequest) : m_bRequest(bRequest) {}
  Request_Context(const Request_Context &) = delete;
  Request_Context &operator=(const Request_Context &) = delete;

  bool Serving() const { return m_bRequest; }

  // The account pszUser names: the session's, looked up once, when pszUser
  // is the session user; null for any other name (the caller then looks it
  // up itself).
  const Request_Account *Account(const char *pszUser);
  // Sets the session user; its account is looked up at the first use.
  void Set_User(const char *pszUser, const char *pszAddr);
  // The client as Samba's substitutions in the configuration know it: the
  // session user, its primary group and the client's address (empty
  // outside a request).
  Smb_Client Config_Client();

  // root's identity, looked up once.
  const Process_Identity &Root();

  // What a process that serves one request after another keeps (see
  // Keep_Between_Requests): given to the next request's context, taken
  // back after its reply.
  void Seed_Account(Request_Account &oAccount);
  bool Take_Account(Request_Account &oAccount);
  void Seed_Root(const Process_Identity &oRoot);

  Share_Config &Config() { return m_oConfig; }

  Save_Notes &Notes() { return m_oNotes; }

  // The way walked for (iShare, strParent) with the present effective uid,
  // or null; Keep_Way stores a new one (a context that is not serving a
  // request keeps none and gives it back to be released).
  const Walked_Way *Find_Way(size_t iShare, const std::string &strParent, uid_t idWalker) const;
  const Walked_Way *Keep_Way(std::unique_ptr<Walked_Way> upWay);
  // Forgets the ways from the folder of share iShare (which is closed).
  void Forget_Ways(size_t iShare);

  // Takes one step of a walk beneath a share (a path component, or a
  // symbolic link followed) from the request's budget: false once the
  // budget is spent. A context that is not serving a request has none.
  bool Walk_Budget_Spent() const { return m_bRequest && m_nWalkSteps == 0; }
  bool Take_Walk_Step() {
    if (!m_bRequest) return true;
    if (m_nWalkSteps == 0) return false;
    --m_nWalkSteps;
    return true;
  }

 private:
  bool m_bRequest;
  std::string m_strUser;
  std::string m_strAddr;
  bool m_bAccountLooked = false;
  Request_Account m_oAccount;
  bool m_bRootLooked = false;
  Process_Identity m_oRoot;
  Share_Config m_oConfig;
  Save_Notes m_oNotes;
  std::vector<std::unique_ptr<Walked_Way>> m_vecWays;
  std::unique_ptr<Walked_Way> m_upLastWay;  // the one way a process context holds
  size_t m_nWalkSteps = kRequestWalkSteps;
};

// The context of the request being served, or the process's own outside a
// request.
Request_Context &Current_Context();

// What the session check found of an account: its uid, and what its
// shadow entry says (a locked password, an expiry day).
struct Session_Account {
  uid_t idUser = 0;
  bool bLocked = false;
  long iExpireDay = -1;  // days since 1970; -1 for never
};

// The session check's account named pszUser: fnLookUp asks the user and
// shadow databases (0 when it found the account and read its shadow entry
// or saw that it has none). A process that keeps state between requests
// (Keep_Between_Requests) answers from the account its last request found
// while /etc/passwd, /etc/shadow, /etc/group and /etc/nsswitch.conf are as
// they were then; what fnLookUp could not find or read is never kept.
// Negative when there is no such account to serve.
int Session_Account_Of(const char *pszUser, int (*fnLookUp)(const char *, Session_Account &),
                       Session_Account &oAccount);

// Makes the context of a request whose session names pszUser (from the
// session check); the one of an earlier request goes.
void Begin_Request(const char *pszUser, const char *pszAddr);

// Releases the request's context, once its reply is written.
void End_Request();

// For a process that serves one user's requests one after another (the
// responder's worker): from now on the account of the session's user,
// root's identity and the shares read from the configuration are kept
// from one request to the next, and looked up again only when
// /etc/passwd, /etc/group, /etc/shadow, /etc/nsswitch.conf or the
// configuration changed (their stat). A
// share's folder and every way walked beneath it are never kept.
void Keep_Between_Requests();

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_REQUEST_CONTEXT_H_

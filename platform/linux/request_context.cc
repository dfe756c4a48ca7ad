// The request context. See request_context.h.
#include "platform/linux/request_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace TEXT_EDITOR {

namespace {

// The context of the request being served. A process serves one request at
// a time (a CGI program one in all, a responder's worker one before it
// exits), and the platform operations, whose arguments are fixed, have no
// other way to reach it: so the pointer is the process's, its object the
// request's, made at the session check and released after the reply.
std::unique_ptr<Request_Context> &Request_Slot() {
  static std::unique_ptr<Request_Context> upRequest;
  return upRequest;
}

// What a worker keeps between its requests (Keep_Between_Requests).
struct Kept_State {
  bool bEnabled = false;
  // The files whose change makes the account and root's identity stale,
  // as they were when the next request began.
  struct stat tPasswdNow {};
  struct stat tGroupNow {};
  struct stat tShadowNow {};
  struct stat tNsswitchNow {};
  // Whether the stats above were taken for the request now beginning.
  bool bStatsTaken = false;
  // The session check's account, and the account files as they were when
  // it was looked up.
  bool bSession = false;
  std::string strSessionUser;
  Session_Account oSession;
  struct stat tSessionPasswd {};
  struct stat tSessionGroup {};
  struct stat tSessionShadow {};
  struct stat tSessionNsswitch {};
  bool bAccount = false;
  Request_Account oAccount;
  struct stat tPasswd {};
  struct stat tGroup {};
  struct stat tNsswitch {};
  bool bRoot = false;
  Process_Identity oRoot;
  // The shares as the configuration was read (without a served home).
  bool bConfig = false;
  std::string strFile;
  struct stat tFile {};
  std::vector<Smb_Share> vecShares;
  // The files its include lines named, and the client it was read for:
  // without them the next request could not tell the reading still holds.
  std::vector<Smb_Conf_File> vecIncluded;
  Smb_Client oReadFor;
  bool bHomes = false;
  Smb_Share oHomes;
};

Kept_State &Kept() {
  static Kept_State oKept;
  return oKept;
}

bool Same_Stat(const struct stat &tWas, const struct stat &tNow) {
  return tWas.st_dev == tNow.st_dev && tWas.st_ino == tNow.st_ino && tWas.st_size == tNow.st_size &&
         tWas.st_mtim.tv_sec == tNow.st_mtim.tv_sec &&
         tWas.st_mtim.tv_nsec == tNow.st_mtim.tv_nsec &&
         tWas.st_ctim.tv_sec == tNow.st_ctim.tv_sec && tWas.st_ctim.tv_nsec == tNow.st_ctim.tv_nsec;
}

// A stat of the account files; a file that cannot be looked at matches
// nothing, so that nothing is kept for it.
struct stat Account_File_Stat(const char *pszFile) {
  struct stat tStat {};
  if (stat(pszFile, &tStat) != 0) tStat.st_ino = 0;
  return tStat;
}

bool Unchanged(const struct stat &tWas, const struct stat &tNow) {
  return tNow.st_ino != 0 && Same_Stat(tWas, tNow);
}

// The account files as they are now, for the request that begins.
void Take_Account_File_Stats(Kept_State &oKept) {
  oKept.tPasswdNow = Account_File_Stat("/etc/passwd");
  oKept.tGroupNow = Account_File_Stat("/etc/group");
  oKept.tShadowNow = Account_File_Stat("/etc/shadow");
  oKept.tNsswitchNow = Account_File_Stat("/etc/nsswitch.conf");
  oKept.bStatsTaken = true;
}

}  // namespace

int Session_Account_Of(const char *pszUser, int (*fnLookUp)(const char *, Session_Account &),
                       Session_Account &oAccount) {
  Kept_State &oKept = Kept();
  if (!oKept.bEnabled) return fnLookUp(pszUser, oAccount);
  Take_Account_File_Stats(oKept);
  if (oKept.bSession && oKept.strSessionUser == pszUser &&
      Unchanged(oKept.tSessionPasswd, oKept.tPasswdNow) &&
      Unchanged(oKept.tSessionGroup, oKept.tGroupNow) &&
      Unchanged(oKept.tSessionShadow, oKept.tShadowNow) &&
      Unchanged(oKept.tSessionNsswitch, oKept.tNsswitchNow)) {
    oAccount = oKept.oSession;
    return 0;
  }
  oKept.bSession = false;
  const int iRet = fnLookUp(pszUser, oAccount);
  if (iRet < 0) return iRet;
  oKept.bSession = true;
  oKept.strSessionUser = pszUser;
  oKept.oSession = oAccount;
  oKept.tSessionPasswd = oKept.tPasswdNow;
  oKept.tSessionGroup = oKept.tGroupNow;
  oKept.tSessionShadow = oKept.tShadowNow;
  oKept.tSessionNsswitch = oKept.tNsswitchNow;
  return 0;
}

void Share_Config::Drop() {
  for (Share_Folder &oFolder : vecFolders) {
    if (oFolder.fd >= 0) close(oFolder.fd);
  }
  vecFolders.clear();
  vecShares.clear();
  vecIncluded.clear();
  bHomes = false;
  bHomeServed = false;
  iRequestShare = -1;
  bLoaded = false;
  bChecked = false;
}

Walked_Way::~Walked_Way() {
  // The first directory is the share's folder, which the configuration owns.
  for (size_t i = 1; i < vecDirs.size(); ++i) close(vecDirs[i]);
}

void Request_Context::Set_User(const char *pszUser, const char *pszAddr) {
  m_strUser = pszUser != nullptr ? pszUser : "";
  m_strAddr = pszAddr != nullptr ? pszAddr : "";
  m_bAccountLooked = false;
}

const Request_Account *Request_Context::Account(const char *pszUser) {
  if (!m_bRequest || pszUser == nullptr || m_strUser.empty() || m_strUser != pszUser) {
    return nullptr;
  }
  if (!m_bAccountLooked) {
    m_bAccountLooked = true;
    m_oAccount.strName = m_strUser;
    m_oAccount.bFound =
        Look_Up_Account(m_strUser.c_str(), m_oAccount.oIdentity, m_oAccount.oClient) == 0;
    m_oAccount.oClient.strAddr = m_strAddr;
  }
  return &m_oAccount;
}

Smb_Client Request_Context::Config_Client() {
  Smb_Client oClient;
  const Request_Account *ptAccount = Account(m_strUser.c_str());
  if (ptAccount != nullptr && ptAccount->bFound) oClient = ptAccount->oClient;
  oClient.strUser = m_strUser;
  oClient.strAddr = m_strAddr;
  return oClient;
}

void Request_Context::Seed_Account(Request_Account &oAccount) {
  m_oAccount = std::move(oAccount);
  m_oAccount.oClient.strAddr = m_strAddr;
  m_bAccountLooked = true;
}

bool Request_Context::Take_Account(Request_Account &oAccount) {
  if (!m_bAccountLooked) return false;
  oAccount = std::move(m_oAccount);
  m_bAccountLooked = false;
  return true;
}

void Request_Context::Seed_Root(const Process_Identity &oRoot) {
  m_oRoot = oRoot;
  m_bRootLooked = true;
}

const Process_Identity &Request_Context::Root() {
  if (!m_bRootLooked) {
    m_oRoot = Look_Up_Root();
    m_bRootLooked = true;
  }
  return m_oRoot;
}

const Walked_Way *Request_Context::Find_Way(size_t iShare, const std::string &strParent,
                                            uid_t idWalker) const {
  for (const std::unique_ptr<Walked_Way> &upWay : m_vecWays) {
    if (upWay->iShare == iShare && upWay->idWalker == idWalker && upWay->strParent == strParent) {
      return upWay.get();
    }
  }
  return nullptr;
}

const Walked_Way *Request_Context::Keep_Way(std::unique_ptr<Walked_Way> upWay) {
  if (!m_bRequest) {
    // Outside a request nothing says that the folders stay as they are:
    // the way serves the one walk that found it.
    m_upLastWay = std::move(upWay);
    return m_upLastWay.get();
  }
  m_vecWays.push_back(std::move(upWay));
  return m_vecWays.back().get();
}

void Request_Context::Forget_Ways(size_t iShare) {
  std::vector<std::unique_ptr<Walked_Way>> vecKept;
  for (std::unique_ptr<Walked_Way> &upWay : m_vecWays) {
    if (upWay->iShare != iShare) vecKept.push_back(std::move(upWay));
  }
  m_vecWays.swap(vecKept);
  if (m_upLastWay && m_upLastWay->iShare == iShare) m_upLastWay.reset();
}

Request_Context &Current_Context() {
  std::unique_ptr<Request_Context> &upRequest = Request_Slot();
  if (upRequest) return *upRequest;
  // Outside a request (a program that uses the platform without serving
  // one): the process's own context, which keeps nothing that could go
  // stale between its calls beyond what it checks again each time.
  static Request_Context oProcess(false);
  return oProcess;
}

void Begin_Request(const char *pszUser, const char *pszAddr) {
  std::unique_ptr<Request_Context> &upRequest = Request_Slot();
  upRequest.reset(new Request_Context(true));
  upRequest->Set_User(pszUser, pszAddr);
  Kept_State &oKept = Kept();
  if (!oKept.bEnabled) return;
  // The session check took them for this request already.
  if (!oKept.bStatsTaken) Take_Account_File_Stats(oKept);
  oKept.bStatsTaken = false;
  const bool bAccountsSame = Unchanged(oKept.tPasswd, oKept.tPasswdNow) &&
                             Unchanged(oKept.tGroup, oKept.tGroupNow) &&
                             Unchanged(oKept.tNsswitch, oKept.tNsswitchNow);
  if (oKept.bAccount && bAccountsSame && pszUser != nullptr && oKept.oAccount.strName == pszUser) {
    upRequest->Seed_Account(oKept.oAccount);
  }
  oKept.bAccount = false;
  if (oKept.bRoot && bAccountsSame) upRequest->Seed_Root(oKept.oRoot);
  if (oKept.bConfig) {
    // Looked at again at its first use in the request (Request_Shares).
    Share_Config &oConfig = upRequest->Config();
    oConfig.vecShares.swap(oKept.vecShares);
    oConfig.vecFolders.resize(oConfig.vecShares.size());
    oConfig.bHomes = oKept.bHomes;
    oConfig.oHomes = std::move(oKept.oHomes);
    oConfig.vecIncluded.swap(oKept.vecIncluded);
    oConfig.oReadFor = std::move(oKept.oReadFor);
    oConfig.strFile = oKept.strFile;
    oConfig.tFile = oKept.tFile;
    oConfig.bLoaded = true;
    oConfig.bChecked = false;
    oKept.bConfig = false;
  }
}

void End_Request() {
  std::unique_ptr<Request_Context> &upRequest = Request_Slot();
  Kept_State &oKept = Kept();
  oKept.bStatsTaken = false;
  if (oKept.bEnabled && upRequest) {
    if (upRequest->Take_Account(oKept.oAccount)) {
      oKept.bAccount = true;
      oKept.tPasswd = oKept.tPasswdNow;
      oKept.tGroup = oKept.tGroupNow;
      oKept.tNsswitch = oKept.tNsswitchNow;
      oKept.oAccount.oClient.strAddr.clear();
    }
    oKept.oRoot = upRequest->Root();
    oKept.bRoot = true;
    Share_Config &oConfig = upRequest->Config();
    if (oConfig.bLoaded && oConfig.bChecked) {
      // The request's own parts go: the folders it opened, the home share
      // it served.
      for (Share_Folder &oFolder : oConfig.vecFolders) {
        if (oFolder.fd >= 0) close(oFolder.fd);
        oFolder.fd = -1;
      }
      if (oConfig.bHomeServed && !oConfig.vecShares.empty()) oConfig.vecShares.pop_back();
      oKept.vecShares.swap(oConfig.vecShares);
      oKept.bHomes = oConfig.bHomes;
      oKept.oHomes = std::move(oConfig.oHomes);
      oKept.vecIncluded.swap(oConfig.vecIncluded);
      oKept.oReadFor = std::move(oConfig.oReadFor);
      oKept.strFile = oConfig.strFile;
      oKept.tFile = oConfig.tFile;
      oKept.bConfig = true;
      oConfig.vecFolders.clear();
      oConfig.bLoaded = false;
    }
  }
  upRequest.reset();
}

void Keep_Between_Requests() { Kept().bEnabled = true; }

}  // namespace TEXT_EDITOR

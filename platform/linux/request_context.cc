// The request context. See request_context.h.
#include "platform/linux/request_context.h"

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

}  // namespace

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
}

void End_Request() { Request_Slot().reset(); }

}  // namespace TEXT_EDITOR

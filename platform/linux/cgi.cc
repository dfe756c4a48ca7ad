// Request parameters and the login session of a CGI request.
#include "platform/cgi.h"

#include <pwd.h>
#include <shadow.h>
#include <stdint.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "platform/linux/request_context.h"
#include "platform/linux/request_parser.h"
#include "platform/linux/request_vars.h"
#include "platform/linux/setup_notice.h"
#include "platform/reply.h"

namespace {

// The CGI variables that the program reads; no other variable of the
// environment or parameter of a FastCGI request is ever looked at.
const char *const kVarNames[] = {"REQUEST_METHOD", "QUERY_STRING",        "CONTENT_TYPE",
                                 "CONTENT_LENGTH", "REMOTE_USER",         "REMOTE_ADDR",
                                 "HTTP_ORIGIN",    "HTTP_SEC_FETCH_SITE", "HTTP_HOST",
                                 "HTTPS",          "REQUEST_SCHEME",      "SERVER_PORT"};
constexpr size_t kVarCount = sizeof kVarNames / sizeof kVarNames[0];

int Var_Index(const char *pszName) {
  if (pszName == nullptr) return -1;
  for (size_t i = 0; i < kVarCount; ++i) {
    if (strcmp(kVarNames[i], pszName) == 0) return static_cast<int>(i);
  }
  return -1;
}

ssize_t Read_Stdin(void * /*pContext*/, char *pBuffer, size_t cbBuffer) {
  return read(STDIN_FILENO, pBuffer, cbBuffer);
}

// The request of this process, read once by Kestrix_Cgi_Init: its variables
// (from the environment of a CGI program, unless the FastCGI responder set
// them from the request's parameters), its body's source and its parameters.
struct Cgi_State {
  bool bVarsSet = false;
  std::string astrVars[kVarCount];
  bool abVarPresent[kVarCount] = {};
  TEXT_EDITOR::Body_Source oBody{Read_Stdin, nullptr};
  TEXT_EDITOR::Request oRequest;
  bool bInitialised = false;
  int iInitResult = 0;
  // The parameters whose bytes were handed over by Kestrix_Cgi_Take_Param.
  const TEXT_EDITOR::Cgi_Param *aptTaken[kMaxTakenParams] = {};
  size_t nTaken = 0;
};

Cgi_State &State() {
  static Cgi_State oState;
  return oState;
}

// The variables from the environment, when nothing set them before.
void Take_Vars_From_Environment(Cgi_State &oState) {
  if (oState.bVarsSet) return;
  oState.bVarsSet = true;
  for (size_t i = 0; i < kVarCount; ++i) {
    const char *pszValue = getenv(kVarNames[i]);
    oState.abVarPresent[i] = pszValue != nullptr;
    if (pszValue != nullptr) oState.astrVars[i] = pszValue;
  }
}

const char *Var(const char *pszName) {
  Cgi_State &oState = State();
  Take_Vars_From_Environment(oState);
  const int iVar = Var_Index(pszName);
  if (iVar < 0 || !oState.abVarPresent[iVar]) return nullptr;
  return oState.astrVars[iVar].c_str();
}

// Reads up to cbMax bytes of the body, or to its end, and drops them; gives
// the number of bytes dropped. A FastCGI wrapper hands the body on before it
// reads the reply, and turns the reply into an HTTP error when the program
// exits without taking the whole body.
size_t Discard_Input(const TEXT_EDITOR::Body_Source &oBody, size_t cbMax) {
  char szChunk[65536];
  size_t cbDropped = 0;
  while (cbMax > 0) {
    ssize_t nRead =
        oBody.pfnRead(oBody.pContext, szChunk, cbMax < sizeof szChunk ? cbMax : sizeof szChunk);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead <= 0) break;
    cbMax -= static_cast<size_t>(nRead);
    cbDropped += static_cast<size_t>(nRead);
  }
  return cbDropped;
}

// The port of an authority ("nas.example:8080", "[fd00::2]:8080"), or null
// when it names none; *pcbName gets the length of the name before it.
const char *Split_Port(const char *pszAuthority, size_t *pcbName) {
  const char *pszColon = strrchr(pszAuthority, ':');
  if (pszColon != nullptr && strchr(pszColon, ']') != nullptr) pszColon = nullptr;
  *pcbName =
      pszColon != nullptr ? static_cast<size_t>(pszColon - pszAuthority) : strlen(pszAuthority);
  return pszColon != nullptr ? pszColon + 1 : nullptr;
}

// A port as a browser writes it in Origin: none for the scheme's default.
const char *Origin_Port(const char *pszPort, bool bHttps) {
  if (pszPort == nullptr || strcmp(pszPort, bHttps ? "443" : "80") == 0) return "";
  return pszPort;
}

// Whether pszOrigin, an Origin header's value, is the origin the request was
// sent to: the server's scheme, the Host header's name in either case, and
// its port, or the server's own when the Host header names none (nginx's
// Debian parameters pass the name alone). "null" (a sandboxed frame, a local
// file) and anything that is not a plain scheme://authority name another
// origin.
//   https, Host "nas.example"      "https://nas.example"       -> same
//   https, Host "nas.example:443"  "https://NAS.example"       -> same
//   http,  Host "nas.example", port 8080  "http://nas.example:8080" -> same
//   http,  Host "nas.example:8080", port 80  "http://nas.example"  -> another
//   https, Host "nas.example"      "http://nas.example"        -> another
//   https, Host "nas.example"      "https://a.nas.example"     -> another
bool Is_Own_Origin(const char *pszOrigin, const char *pszHost, const char *pszServerPort,
                   bool bHttps) {
  if (pszHost == nullptr || *pszHost == '\0') return false;
  const char *pszScheme = bHttps ? "https://" : "http://";
  const size_t cbScheme = strlen(pszScheme);
  if (strncasecmp(pszOrigin, pszScheme, cbScheme) != 0) return false;
  const char *pszAuthority = pszOrigin + cbScheme;
  size_t cbOriginName = 0;
  const char *pszOriginPort = Origin_Port(Split_Port(pszAuthority, &cbOriginName), bHttps);
  size_t cbHostName = 0;
  const char *pszHostPort = Split_Port(pszHost, &cbHostName);
  const char *pszOwnPort =
      Origin_Port(pszHostPort != nullptr ? pszHostPort : pszServerPort, bHttps);
  return cbOriginName == cbHostName && strncasecmp(pszAuthority, pszHost, cbHostName) == 0 &&
         strcmp(pszOriginPort, pszOwnPort) == 0;
}

}  // namespace

namespace TEXT_EDITOR {

void Set_Request_Vars(const char *(*pfnGet)(void *pContext, const char *pszName), void *pContext) {
  Cgi_State &oState = State();
  oState.bVarsSet = true;
  for (size_t i = 0; i < kVarCount; ++i) {
    const char *pszValue = pfnGet(pContext, kVarNames[i]);
    oState.abVarPresent[i] = pszValue != nullptr;
    oState.astrVars[i] = pszValue != nullptr ? pszValue : "";
  }
}

void Set_Request_Body(const Body_Source &oBody) { State().oBody = oBody; }

void Reset_Request_State() {
  Cgi_State &oState = State();
  for (std::string &strVar : oState.astrVars) {
    if (!strVar.empty()) explicit_bzero(&strVar[0], strVar.size());
  }
  oState.~Cgi_State();
  new (&oState) Cgi_State();
}

}  // namespace TEXT_EDITOR

const char *Kestrix_Cgi_Get_Var(const char *pszName) { return Var(pszName); }

int Kestrix_Cgi_Init(int bCheckPost, int bPrintHeader) {
  if (bPrintHeader) {
    static const char kHeader[] = "Content-Type: application/json; charset=UTF-8\r\n\r\n";
    Kestrix_Reply_Write(kHeader, sizeof kHeader - 1);
  }
  Cgi_State &oState = State();
  // The request is read once; the texts handed out stay valid to the end.
  if (oState.bInitialised) return oState.iInitResult;
  oState.bInitialised = true;

  TEXT_EDITOR::Request_Env oEnv;
  oEnv.pszMethod = Var("REQUEST_METHOD");
  oEnv.pszQuery = Var("QUERY_STRING");
  oEnv.pszContentType = Var("CONTENT_TYPE");
  oEnv.pszContentLength = Var("CONTENT_LENGTH");
  try {
    oState.iInitResult = oState.oRequest.Parse(oEnv, bCheckPost != 0, oState.oBody);
  } catch (const std::bad_alloc &) {
    oState.iInitResult = -ENOMEM;
  }
  // Whatever part of a body was not used is still taken off standard
  // input, but never more than CONTENT_LENGTH names or the largest body
  // that is read. A POST without a length (a chunked body) goes to its end.
  size_t cbBody = 0;
  const size_t cbRead = oState.oRequest.Body_Bytes_Read();
  if (oState.oRequest.Content_Length(&cbBody)) {
    if (cbBody > TEXT_EDITOR::kMaxBodyBytes) cbBody = TEXT_EDITOR::kMaxBodyBytes;
    if (cbBody > cbRead) Discard_Input(oState.oBody, cbBody - cbRead);
  } else if (oEnv.pszMethod != nullptr && strcmp(oEnv.pszMethod, "POST") == 0) {
    // A POST that names no length and sends nothing has no body (RFC 3875):
    // its query string is the whole request. One that sends bytes without a
    // length keeps the failure, so that nothing is done on part of it.
    const bool bNoLength = oEnv.pszContentLength == nullptr || *oEnv.pszContentLength == '\0';
    if (Discard_Input(oState.oBody, TEXT_EDITOR::kMaxBodyBytes) == 0 && bNoLength &&
        bCheckPost != 0 && oState.iInitResult == -EINVAL) {
      oState.iInitResult = 0;
    }
  }
  if (geteuid() != 0) TEXT_EDITOR::Report_Setup_Fault(TEXT_EDITOR::kFaultNotRoot);
  return oState.iInitResult;
}

int Kestrix_Cgi_Get_Init_Result() { return State().iInitResult; }

namespace {

// The account and its shadow entry, as the machine's own services read
// the entry: a locked password ('!' first: usermod -L, passwd -l, and
// useradd's account that never had one) or an expiry day (chage -E). An
// account without a shadow entry has neither; one whose entry cannot be
// read by root is refused (the check fails closed). '*' alone (no Unix
// password) bars nothing: the web login is the web server's own. Negative
// when the account is not found or its entry cannot be read.
int Look_Up_Session_Account(const char *pszUser, TEXT_EDITOR::Session_Account &oAccount) {
  std::vector<char> vecBuffer(16384);
  struct passwd tPasswd;
  struct passwd *ptFound = nullptr;
  while (getpwnam_r(pszUser, &tPasswd, vecBuffer.data(), vecBuffer.size(), &ptFound) == ERANGE) {
    vecBuffer.resize(vecBuffer.size() * 2);
  }
  if (ptFound == nullptr) return -ENOENT;
  oAccount.idUser = ptFound->pw_uid;
  const std::string strName = ptFound->pw_name;
  std::vector<char> vecShadow(4096);
  struct spwd tShadow;
  struct spwd *ptShadow = nullptr;
  int iErr = 0;
  while ((iErr = getspnam_r(strName.c_str(), &tShadow, vecShadow.data(), vecShadow.size(),
                            &ptShadow)) == ERANGE &&
         vecShadow.size() < (1u << 20)) {
    vecShadow.resize(vecShadow.size() * 2);
  }
  if (ptShadow == nullptr) {
    if (iErr != 0 && iErr != ENOENT && geteuid() == 0) return -iErr;
    return 0;
  }
  oAccount.bLocked = ptShadow->sp_pwdp != nullptr && ptShadow->sp_pwdp[0] == '!';
  oAccount.iExpireDay = ptShadow->sp_expire;
  return 0;
}

// Whether the account is barred today: locked, or past its expiry day
// (days since 1970, expired on the day itself, as PAM counts).
bool Is_Account_Barred(const TEXT_EDITOR::Session_Account &oAccount) {
  if (oAccount.bLocked) return true;
  const long iToday = static_cast<long>(time(nullptr) / (24 * 60 * 60));
  return oAccount.iExpireDay != -1 && iToday >= oAccount.iExpireDay;
}

}  // namespace

int Kestrix_Cgi_Revive_Session(int /*bNotAdmin*/) {
  // The web server authenticated the request and names the account.
  const char *pszUser = Var("REMOTE_USER");
  if (pszUser == nullptr || *pszUser == '\0') return -1;
  TEXT_EDITOR::Session_Account oAccount;
  if (TEXT_EDITOR::Session_Account_Of(pszUser, Look_Up_Session_Account, oAccount) < 0 ||
      oAccount.idUser == 0) {
    return -1;
  }
  // A locked or expired account is refused here as every other service of
  // the machine refuses it, whatever the web server's own login says.
  if (Is_Account_Barred(oAccount)) return -1;
  // From here on the request acts for this account: its context is made
  // now, and every later platform operation of the request uses it.
  TEXT_EDITOR::Begin_Request(pszUser, Kestrix_Cgi_Get_Remote_Addr());
  return 0;
}

int Kestrix_Cgi_Is_Same_Site() {
  // A browser attaches the credentials it holds for this site to requests
  // that other sites' pages make (an image, a form): the login alone does
  // not show that the user asked for the request.
  const char *pszFetchSite = Var("HTTP_SEC_FETCH_SITE");
  if (pszFetchSite != nullptr && strcmp(pszFetchSite, "same-origin") != 0 &&
      strcmp(pszFetchSite, "none") != 0) {
    return 0;
  }
  const char *pszOrigin = Var("HTTP_ORIGIN");
  if (pszOrigin == nullptr) return 1;
  const char *pszHttps = Var("HTTPS");
  const char *pszScheme = Var("REQUEST_SCHEME");
  const bool bHttps = (pszHttps != nullptr && strcasecmp(pszHttps, "on") == 0) ||
                      (pszScheme != nullptr && strcasecmp(pszScheme, "https") == 0);
  return Is_Own_Origin(pszOrigin, Var("HTTP_HOST"), Var("SERVER_PORT"), bHttps) ? 1 : 0;
}

namespace {

// The parameter that Kestrix_Cgi_Get_Param hands out for the name, or null.
const TEXT_EDITOR::Cgi_Param *Usable_Param(const char *pszName) {
  const Cgi_State &oState = State();
  const TEXT_EDITOR::Cgi_Param *ptParam = oState.oRequest.Find(pszName);
  if (ptParam == nullptr) return nullptr;
  for (size_t i = 0; i < oState.nTaken; ++i) {
    if (oState.aptTaken[i] == ptParam) return nullptr;
  }
  // A value with a NUL byte of its own cannot be told as a C string without
  // cutting it short, which could change its meaning (a path above all):
  // such a value counts as absent.
  if (memchr(ptParam->pValue, '\0', ptParam->cbValue) != nullptr) return nullptr;
  return ptParam;
}

}  // namespace

const char *Kestrix_Cgi_Get_Param(const char *pszName) {
  const TEXT_EDITOR::Cgi_Param *ptParam = Usable_Param(pszName);
  return ptParam != nullptr ? ptParam->pValue : nullptr;
}

char *Kestrix_Cgi_Take_Param(const char *pszName, size_t *pcbValue) {
  Cgi_State &oState = State();
  const TEXT_EDITOR::Cgi_Param *ptParam = Usable_Param(pszName);
  if (ptParam == nullptr || oState.nTaken == kMaxTakenParams) return nullptr;
  oState.aptTaken[oState.nTaken++] = ptParam;
  *pcbValue = ptParam->cbValue;
  // The parser decoded the value in place in a buffer of its own, which it
  // never reads again.
  return const_cast<char *>(ptParam->pValue);
}

void Kestrix_Cgi_Release_Taken_Tail(char *pValue, size_t cbValue, size_t cbKeep) {
  if (pValue == nullptr || cbKeep >= cbValue) return;
  const uintptr_t iPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Whole pages strictly inside the bytes given back: the NUL after the
  // value, and whatever follows it, stay as they are.
  const uintptr_t iStart =
      (reinterpret_cast<uintptr_t>(pValue) + cbKeep + iPage - 1) & ~(iPage - 1);
  const uintptr_t iEnd = (reinterpret_cast<uintptr_t>(pValue) + cbValue) & ~(iPage - 1);
  if (iEnd <= iStart) return;
  // Only a hint: the pages stay readable, as zeros once the kernel took them.
  // A large body asked for huge pages; the tail first stops asking, or the
  // kernel's background collapse may fill it again with a zeroed huge page.
  void *pTail = reinterpret_cast<void *>(iStart);
  (void)madvise(pTail, iEnd - iStart, MADV_NOHUGEPAGE);
  (void)madvise(pTail, iEnd - iStart, MADV_DONTNEED);
}

int Kestrix_Cgi_Get_Boolean_Param(const char *pszName, int *piValue) {
  return TEXT_EDITOR::Parse_Flag_Text(Kestrix_Cgi_Get_Param(pszName), piValue);
}

const char *Kestrix_Cgi_Get_User() {
  const char *pszUser = Var("REMOTE_USER");
  return pszUser != nullptr ? pszUser : "";
}

const char *Kestrix_Cgi_Get_Remote_Addr() {
  const char *pszAddr = Var("REMOTE_ADDR");
  return pszAddr != nullptr && *pszAddr != '\0' ? pszAddr : nullptr;
}

int Kestrix_Cgi_Get_User_Auth_Type() { return 1; }

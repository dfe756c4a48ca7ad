// Request parameters and the login session of a CGI request.
#include "platform/cgi.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/linux/request_parser.h"

namespace {

// The request of this process, read once by Kestrix_Cgi_Init.
struct Cgi_State {
  TEXT_EDITOR::Request oRequest;
  bool bInitialised = false;
  int iInitResult = 0;
};

Cgi_State &State() {
  static Cgi_State oState;
  return oState;
}

}  // namespace

int Kestrix_Cgi_Init(int bCheckPost, int bPrintHeader) {
  if (bPrintHeader) fputs("Content-Type: application/json; charset=UTF-8\r\n\r\n", stdout);
  Cgi_State &oState = State();
  // The request is read once; the texts handed out stay valid to the end.
  if (oState.bInitialised) return oState.iInitResult;
  oState.bInitialised = true;

  TEXT_EDITOR::Request_Env oEnv;
  oEnv.pszMethod = getenv("REQUEST_METHOD");
  oEnv.pszQuery = getenv("QUERY_STRING");
  oEnv.pszContentType = getenv("CONTENT_TYPE");
  oEnv.pszContentLength = getenv("CONTENT_LENGTH");
  try {
    oState.iInitResult = oState.oRequest.Parse(oEnv, bCheckPost != 0, STDIN_FILENO);
  } catch (const std::bad_alloc &) {
    oState.iInitResult = -ENOMEM;
  }
  return oState.iInitResult;
}

int Kestrix_Cgi_Get_Init_Result() { return State().iInitResult; }

int Kestrix_Cgi_Revive_Session(int /*bNotAdmin*/) {
  // The web server authenticated the request and names the account.
  const char *pszUser = getenv("REMOTE_USER");
  if (pszUser == nullptr || *pszUser == '\0') return -1;
  std::vector<char> vecBuffer(16384);
  struct passwd tPasswd;
  struct passwd *ptFound = nullptr;
  while (getpwnam_r(pszUser, &tPasswd, vecBuffer.data(), vecBuffer.size(), &ptFound) == ERANGE) {
    vecBuffer.resize(vecBuffer.size() * 2);
  }
  if (ptFound == nullptr) return -1;
  return ptFound->pw_uid == 0 ? -1 : 0;
}

const char *Kestrix_Cgi_Get_Param(const char *pszName) {
  const TEXT_EDITOR::Cgi_Param *ptParam = State().oRequest.Find(pszName);
  if (ptParam == nullptr) return nullptr;
  // A value with a NUL byte of its own cannot be told as a C string without
  // cutting it short, which could change its meaning (a path above all):
  // such a value counts as absent.
  if (memchr(ptParam->pValue, '\0', ptParam->cbValue) != nullptr) return nullptr;
  return ptParam->pValue;
}

int Kestrix_Cgi_Get_Boolean_Param(const char *pszName, int *piValue) {
  return TEXT_EDITOR::Parse_Flag_Text(Kestrix_Cgi_Get_Param(pszName), piValue);
}

const char *Kestrix_Cgi_Get_User() {
  const char *pszUser = getenv("REMOTE_USER");
  return pszUser != nullptr ? pszUser : "";
}

int Kestrix_Cgi_Get_User_Auth_Type() { return 1; }

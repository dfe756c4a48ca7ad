// The text editor's program: each request answered with exactly one JSON
// object, as a CGI program (one request per process, exit status 0) or by
// the workers of its own FastCGI responder. This file reads the request,
// runs the preamble its action asks for and dispatches to the action's
// handler (act_open.cc, act_save.cc, act_list.cc).
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/access.h"
#include "platform/cgi.h"
#include "platform/file.h"
#include "platform/identity.h"
#include "platform/reply.h"
#include "platform/save_log.h"
#include "platform/serve.h"
#include "platform/share.h"
#include "text-editor/action.h"
#include "text-editor/content_operator.h"

using std::string;

namespace TXT_EDITOR_CGI {

namespace {

// Response templates of the entry's own replies.
const char kSessionError[] = "{ \"success\": false, \"error_code\": 5000 }";
const char kActionError[] = "{ \"success\": false, \"error_code\": 5302 }";
// The last %s holds more members (as Reply_Code's pszMore).
const char kCodeOnly[] = "{ \"success\": false, \"error_code\": %d%s }\n";
const char kCodeAndMessage[] =
    "{ \"success\": false, \"error_code\": %d, \"error_msg\": \"%s\"%s }\n";

}  // namespace

void Reply_Code(int iCode, const char *pszMore) { Kestrix_Reply_Printf(kCodeOnly, iCode, pszMore); }

void Reply_Message(int iCode, const char *pszMessage, const char *pszMore) {
  Kestrix_Reply_Printf(kCodeAndMessage, iCode, pszMessage, pszMore);
}

bool Require_Param(const char *pszName, const char *pszMessage, const char **ppszValue) {
  *ppszValue = Kestrix_Cgi_Get_Param(pszName);
  if (*ppszValue == nullptr) {
    Reply_Message(kErrParameter, pszMessage);
    return false;
  }
  return true;
}

int Get_Flag(const char *pszName) {
  int iValue = 0;
  if (Kestrix_Cgi_Get_Boolean_Param(pszName, &iValue) != 0) return 0;
  return iValue;
}

bool Resolve_Target(Request_Target &tTarget) {
  if (Kestrix_Virtual_Path_To_Absolute_Path(0, tTarget.pszFile, kPathRoom, tTarget.szAbsPath,
                                            nullptr) >= 0) {
    return true;
  }
  tTarget.szAbsPath[0] = '\0';
  return false;
}

bool May_Use_Share(Request_Target &tTarget) {
  tTarget.iSharePermission = 0;
  return Kestrix_Get_Share_Privilege(Kestrix_Cgi_Get_User(), 1, tTarget.szAbsPath,
                                     &tTarget.iSharePermission) == 0 &&
         tTarget.iSharePermission != SHARE_PRIV_NO_ACCESS;
}

bool Check_Share_Access(Request_Target &tTarget) {
  if (May_Use_Share(tTarget)) return true;
  Reply_Code(kErrPrivilege);
  return false;
}

namespace {

// What a handler needs before it runs; each entry of the action table
// declares it, and the preamble (Prepare_Target) makes it ready in that
// order, answering the first failure itself.
enum : unsigned {
  // file_path, resolved to its absolute path: 5302 "file" when it is
  // missing, 5052 "abs path" when it cannot be resolved.
  kNeedsPath = 1u << 0,
  // With kNeedsPath: a request without file_path goes on without a target.
  kPathOptional = 1u << 1,
  // The user's privilege on the share (5025 when there is none), then the
  // user's identity (5052 "pid"), so that from here on the kernel decides
  // what may be read.
  kAsReader = 1u << 2,
};

// The preamble of every handler: what idNeeds asks for, in order. False,
// with the reply printed, at the first failure.
bool Prepare_Target(unsigned idNeeds, Request_Target &tTarget) {
  if ((idNeeds & kNeedsPath) == 0) return true;
  tTarget.pszFile = Kestrix_Cgi_Get_Param("file_path");
  if (tTarget.pszFile == nullptr) {
    if ((idNeeds & kPathOptional) != 0) return true;
    Reply_Message(kErrParameter, "file");
    return false;
  }
  if (!Resolve_Target(tTarget)) {
    Reply_Message(kErrPath, "abs path");
    return false;
  }
  if ((idNeeds & kAsReader) == 0) return true;
  if (!Check_Share_Access(tTarget)) return false;
  if (ChCurProc_Uid_and_Gid(Kestrix_Cgi_Get_User_Auth_Type(), Kestrix_Cgi_Get_User()) != 0) {
    Reply_Message(kErrPath, "pid");
    return false;
  }
  return true;
}

// The actions: each names what its handler needs done first.
struct Action {
  const char *pszName;
  unsigned idNeeds;
  void (*pfnHandler)(Request_Target &tTarget);
};

const Action kActions[] = {
    {"open", kNeedsPath | kAsReader, Cgi_Get_File_Content},
    {"save", kNeedsPath, Cgi_Save_Text_File},
    {"list", kNeedsPath | kPathOptional | kAsReader, Cgi_List_Folder},
};

// Loads what every open and save needs (ICU's detector and its data,
// uchardet, the converter's tables), so that the responder's workers, forked
// after it, start with all of it in place.
void Warm_Up() {
  const string strSample = "Gr\xfc\xdf aus K\xf6ln, \x93\xfa\x96\x7b\x8c\xea";
  string strText;
  string strEncode;
  Convert_Content(nullptr, "UTF-8", true, strSample, strText, strEncode);
  string strBack;
  string strIgnored;
  Convert_Content("UTF-8", "SHIFT_JIS", true, strText, strBack, strIgnored);
  std::vector<Charset_Match> vecMatches;
  Detect_Charset_Matches(strSample, kMaxCandidates, vecMatches);
  string strSuggestion;
  Suggest_Charset(strSample, strSuggestion);
}

// One request: exactly one reply. tTarget receives the file it names.
void Answer_Request(Request_Target &tTarget) {
  const int iInit = Kestrix_Cgi_Init(1, 1);
  // A request that a browser sent on another site's behalf carries the
  // user's login without the user's say: it gets no session either.
  if (Kestrix_Cgi_Revive_Session(0) != 0 || !Kestrix_Cgi_Is_Same_Site()) {
    Kestrix_Reply_Printf("%s\n", kSessionError);
    return;
  }
  // A request that could not be read for lack of memory is not known well
  // enough to act on, or even to tell which action it asks for.
  if (iInit == -ENOMEM) {
    Reply_Code(kErrMemory);
    return;
  }
  const char *pszAct = Kestrix_Cgi_Get_Param("act");
  if (pszAct != nullptr) {
    for (const Action &tAction : kActions) {
      if (strcmp(pszAct, tAction.pszName) == 0) {
        // A handler prints its reply only at the end, so a request whose
        // text buffers cannot be allocated still gets exactly one object.
        try {
          if (Prepare_Target(tAction.idNeeds, tTarget)) tAction.pfnHandler(tTarget);
        } catch (const std::bad_alloc &) {
          Reply_Code(kErrMemory);
        }
        return;
      }
    }
  }
  Kestrix_Reply_Printf("%s\n", kActionError);
}

// One request, and for a save, done or refused, its line in the system log
// once the reply is out.
void Serve_Request() {
  Request_Target tTarget;
  Answer_Request(tTarget);
  const char *pszAct = Kestrix_Cgi_Get_Param("act");
  if (pszAct != nullptr && strcmp(pszAct, "save") == 0) Kestrix_Save_Log(tTarget.szAbsPath);
}

}  // namespace

}  // namespace TXT_EDITOR_CGI

// A CGI program, or the FastCGI responder when started with a listening
// socket (see platform/serve.h).
int main(int argc, char **argv) {
  return Kestrix_Serve(argc, argv, TXT_EDITOR_CGI::Warm_Up, TXT_EDITOR_CGI::Serve_Request);
}

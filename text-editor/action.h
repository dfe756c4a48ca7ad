// What the actions of the txt_editor program share: the file a request
// names, the response codes, and the helpers that answer with them. Internal
// to the program (txt_editor.cc and the act_*.cc files); nothing else
// includes it.
#ifndef TEXT_EDITOR_ACTION_H_
#define TEXT_EDITOR_ACTION_H_

#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/file.h"

namespace TXT_EDITOR_CGI {

// Response codes.
enum {
  kErrSession = 5000,
  kErrParameter = 5302,
  kErrPath = 5052,
  kErrPrivilege = 5025,
  kErrExists = 5008,
  kErrEncoding = 3202,
  kErrMemory = 5402,
  kErrTooLarge = 5617,
  kErrIllegalSequence = 5041,
  kErrQuota = 5045,
  kErrOther = 5034,
  kErrChanged = 5409,
};

// The most candidates an open with details lists.
constexpr size_t kMaxCandidates = 5;

// The file a request names, as the preamble found it.
struct Request_Target {
  const char *pszFile = nullptr;  // file_path; null when it is absent
  char szAbsPath[kPathRoom] = {0};
  int iSharePermission = 0;
};

// The reply { "success": false, "error_code": iCode }, with pszMore (more
// members, each after ", ") before its closing " }".
void Reply_Code(int iCode, const char *pszMore = "");

// The same with "error_msg": pszMessage after the code.
void Reply_Message(int iCode, const char *pszMessage, const char *pszMore = "");

// The response code of each failed result of one call; any other failure
// is answered with 5034 and the result code as the message.
struct Result_Code {
  int iResult;
  int iCode;
};

// The failures of reading a file or a folder.
inline constexpr Result_Code kReadCodes[] = {
    {-EACCES, kErrPrivilege}, {-ENOMEM, kErrMemory}, {-E2BIG, kErrTooLarge}};

// The response code that aCodes gives the failure iResult; 0 when it
// gives none.
template <size_t N>
int Code_For(int iResult, const Result_Code (&aCodes)[N]) {
  for (const Result_Code &tCode : aCodes) {
    if (tCode.iResult == iResult) return tCode.iCode;
  }
  return 0;
}

template <size_t N>
void Reply_Failure(int iResult, const Result_Code (&aCodes)[N]) {
  const int iCode = Code_For(iResult, aCodes);
  if (iCode != 0) {
    Reply_Code(iCode);
  } else {
    Reply_Message(kErrOther, std::to_string(iResult).c_str());
  }
}

// The text of a request parameter, for the parameters that must be present:
// false, with 5302 pszMessage answered, when it is missing.
bool Require_Param(const char *pszName, const char *pszMessage, const char **ppszValue);

// A boolean request parameter; 0 when it is missing or no boolean.
int Get_Flag(const char *pszName);

// The target's virtual path resolved into tTarget.szAbsPath; false when it
// cannot be (and szAbsPath empty).
bool Resolve_Target(Request_Target &tTarget);

// The user's privilege on the share that holds the target, stored in
// tTarget.iSharePermission; false when it cannot be told or the share
// refuses the user.
bool May_Use_Share(Request_Target &tTarget);

// May_Use_Share, with 5025 answered when the user may not.
bool Check_Share_Access(Request_Target &tTarget);

// The handlers of act=open, act=save and act=list (act_open.cc,
// act_save.cc, act_list.cc), each run after the preamble that its entry in
// the action table asks for.
void Cgi_Get_File_Content(Request_Target &tTarget);
void Cgi_Save_Text_File(Request_Target &tTarget);
void Cgi_List_Folder(Request_Target &tTarget);

}  // namespace TXT_EDITOR_CGI

#endif  // TEXT_EDITOR_ACTION_H_

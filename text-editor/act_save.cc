// act=save: Base64 of UTF-8 text stored in the named encoding, with the
// existence check or the version precondition that the request asks for.
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/cgi.h"
#include "platform/file.h"
#include "platform/json.h"
#include "platform/reply.h"
#include "platform/save_log.h"
#include "platform/status.h"
#include "text-editor/action.h"
#include "text-editor/base64.h"
#include "text-editor/content_operator.h"
#include "text-editor/content_writer.h"
#include "text-editor/text_details.h"

using std::string;

namespace TXT_EDITOR_CGI {

namespace {

const char kSuccess[] = "{ \"success\": true }";
// Replies of a save with a version precondition; versions are made of
// hexadecimal digits and "-" only.
const char kSavedVersion[] = "{ \"success\": true, \"version\": \"%s\" }\n";
// Refusals of a versioned save, with the target's version; the last %s
// holds what details=1 adds (Reason_Members), and is empty without it.
// kInUseVersion: another program has the file open for writing, and
// nothing was written.
const char kInUseVersion[] =
    "{ \"success\": false, \"error_code\": %d, \"error_msg\": \"in use\", \"version\": "
    "\"%s\"%s }\n";
const char kChangedVersion[] =
    "{ \"success\": false, \"error_code\": %d, \"error_msg\": \"changed\", \"version\": "
    "\"%s\"%s }\n";
// The 5041 of a save with details=1: the code-only reply with the first
// character that does not fit (a JSON string) and its line and column.
const char kUnfitChar[] =
    "{ \"success\": false, \"error_code\": %d, \"char\": %s, \"line\": %zu, \"column\": %zu }\n";

const Result_Code kSaveConvertCodes[] = {
    {-EILSEQ, kErrIllegalSequence}, {-ENOMEM, kErrMemory}, {kResultNoConversion, kErrEncoding}};
const Result_Code kWriteCodes[] = {
    {-EACCES, kErrPrivilege}, {-ENOMEM, kErrMemory}, {-EDQUOT, kErrQuota}};

// The 5041 reply of a save with details=1, naming the first character of
// the content that pszEncoding cannot hold. False when it cannot be told
// (no memory, or the converter stopped where this finds no such
// character): the caller then answers with the code alone.
bool Reply_Unfit_Char(const char *pText, size_t cbText, const char *pszEncoding) {
  // A copy of the text, which costs only this failure.
  const string strText(pText, cbText);
  TEXT_EDITOR::Unfit_Char tUnfit;
  if (TEXT_EDITOR::Find_First_Unfit(strText, pszEncoding, tUnfit) != 1) return false;
  string strChar;
  if (!Json_Append_String(strChar, tUnfit.strChar.data(), tUnfit.strChar.size())) return false;
  Kestrix_Reply_Printf(kUnfitChar, kErrIllegalSequence, strChar.c_str(), tUnfit.nLine,
                       tUnfit.nColumn);
  return true;
}

// The members that a failed write's reply gains with details=1, each a
// fixed word of Status_Reason and Save_Step_Name that needs no escaping:
// , "reason": "quota"   and, when the failed step is known,
// , "reason": "no space", "step": "write"
string Reason_Members(const char *pszReason, TEXT_EDITOR::Save_Step eStep) {
  string strMembers = ", \"reason\": \"";
  strMembers += pszReason;
  strMembers += '"';
  const char *pszStep = TEXT_EDITOR::Save_Step_Name(eStep);
  if (pszStep[0] != '\0') {
    strMembers += ", \"step\": \"";
    strMembers += pszStep;
    strMembers += '"';
  }
  return strMembers;
}

// The reply of a write that failed with tStatus; strVersion the target's
// version for the refusals of a versioned save. The reason goes into the
// save's log line whether or not the request asks for details.
void Reply_Write_Failure(const TEXT_EDITOR::Status &tStatus, bool bVersioned,
                         const string &strVersion, bool bDetails) {
  const char *pszReason = TEXT_EDITOR::Status_Reason(tStatus);
  Kestrix_Save_Log_Reason(pszReason);
  const string strMembers = bDetails ? Reason_Members(pszReason, tStatus.eStep) : string();
  if (bVersioned && tStatus.iResult == kResultChanged) {
    Kestrix_Reply_Printf(kChangedVersion, kErrChanged, strVersion.c_str(), strMembers.c_str());
  } else if (bVersioned && tStatus.iResult == kResultInUse) {
    Kestrix_Reply_Printf(kInUseVersion, kErrChanged, strVersion.c_str(), strMembers.c_str());
  } else if (const int iCode = Code_For(tStatus.iResult, kWriteCodes); iCode != 0) {
    Reply_Code(iCode, strMembers.c_str());
  } else {
    Reply_Message(kErrOther, std::to_string(tStatus.iResult).c_str(), strMembers.c_str());
  }
}

}  // namespace

// act=save: stores Base64 of UTF-8 text in the named encoding. The
// preamble has resolved the path; the share is checked here only for the
// existence check, and by the writer.
void Cgi_Save_Text_File(Request_Target &tTarget) {
  const char *szAbsPath = tTarget.szAbsPath;
  const char *pszEncoding = nullptr;
  if (!Require_Param("encoding", "encoding", &pszEncoding)) return;
  const char *pszContentBase64 = nullptr;
  if (!Require_Param("content", "content", &pszContentBase64)) return;
  // Nothing is written for a request whose body was not read whole: the
  // content at hand (from the query string, say) is not what was sent.
  if (Kestrix_Cgi_Get_Init_Result() < 0) {
    Reply_Message(kErrParameter, "content");
    return;
  }

  // A version, when given, takes the place of the existence check: the
  // save goes on only while the target has that version ("" for no file at
  // all), which the writer checks.
  const char *pszVersion = Kestrix_Cgi_Get_Param("version");
  int bForce = Get_Flag("force_save");
  if (bForce == 0 && pszVersion == nullptr) {
    // The existence check runs before the writer's own checks, with the
    // user's identity: a user who may not use the share, or not look into
    // the folder, is refused as any write would be, whatever is there.
    if (!Check_Share_Access(tTarget)) return;
    int iExists =
        Check_File_As_User(Kestrix_Cgi_Get_User_Auth_Type(), Kestrix_Cgi_Get_User(), szAbsPath);
    if (iExists < 0) {
      Reply_Code(kErrPrivilege);
      return;
    }
    if (iExists != 0) {
      Reply_Message(kErrExists, "exists");
      return;
    }
  }
  int bKeepPermission = Get_Flag("keep_permission");
  const bool bDetails = Get_Flag("details") == 1;

  // Content that is not Base64 would be stored as whatever the decoder makes
  // of it (empty text, for a length that is not a multiple of four), so such
  // a request is refused. The content is decoded, and converted where the
  // output is never longer, in the request's own memory, and the memory of
  // the Base64 past the decoded text is given back: the request body is the
  // one full-size buffer of a UTF-8 or ISO-8859-1 save.
  size_t cbContentBase64 = 0;
  char *pContent = Kestrix_Cgi_Take_Param("content", &cbContentBase64);
  if (pContent == nullptr || !TEXT_EDITOR::Is_Base64_Text(pContent, cbContentBase64)) {
    Reply_Message(kErrParameter, "content");
    return;
  }
  const size_t cbText = TXT_Base64_Decode_In_Place(pContent, cbContentBase64);
  Kestrix_Cgi_Release_Taken_Tail(pContent, cbContentBase64, cbText);

  Converted_Bytes oOut;
  string strEncode;
  int iConvert = Convert_Content_In_Place("UTF-8", pszEncoding, bForce != 0, pContent, cbText, oOut,
                                          strEncode);
  if (iConvert < 0) {
    // details=1 asks which character did not fit, and where.
    if (iConvert == -EILSEQ && bDetails && Reply_Unfit_Char(pContent, cbText, pszEncoding)) {
      return;
    }
    Reply_Failure(iConvert, kSaveConvertCodes);
    return;
  }
  TEXT_EDITOR::Save_Order tOrder;
  tOrder.idAuthType = Kestrix_Cgi_Get_User_Auth_Type();
  tOrder.pszUser = Kestrix_Cgi_Get_User();
  tOrder.bKeepOwnMode = bKeepPermission == 1;
  tOrder.pszFile = szAbsPath;
  tOrder.strContent = std::string_view(oOut.pData, oOut.cbData);
  tOrder.pszVersion = pszVersion;
  TEXT_EDITOR::Status tStatus;
  string strVersion;
  TEXT_EDITOR::Save_Text(tOrder, tStatus, strVersion);
  if (!tStatus.Ok()) {
    // details=1 asks why the write failed, and at which step.
    Reply_Write_Failure(tStatus, pszVersion != nullptr, strVersion, bDetails);
  } else if (pszVersion != nullptr) {
    Kestrix_Reply_Printf(kSavedVersion, strVersion.c_str());
  } else {
    Kestrix_Reply_Printf("%s\n", kSuccess);
  }
}

}  // namespace TXT_EDITOR_CGI

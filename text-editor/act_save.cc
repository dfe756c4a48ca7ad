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
// Another program has the file open for writing: nothing was written.
const char kInUseVersion[] =
    "{ \"success\": false, \"error_code\": %d, \"error_msg\": \"in use\", \"version\": "
    "\"%s\" }\n";
const char kChangedVersion[] =
    "{ \"success\": false, \"error_code\": %d, \"error_msg\": \"changed\", \"version\": "
    "\"%s\" }\n";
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
    if (iConvert == -EILSEQ && Get_Flag("details") == 1 &&
        Reply_Unfit_Char(pContent, cbText, pszEncoding)) {
      return;
    }
    Reply_Failure(iConvert, kSaveConvertCodes);
    return;
  }
  const std::string_view strOut(oOut.pData, oOut.cbData);

  if (pszVersion != nullptr) {
    string strVersion;
    int iWrite = Write_Content_File_If_Version(Kestrix_Cgi_Get_User_Auth_Type(),
                                               Kestrix_Cgi_Get_User(), bKeepPermission == 1,
                                               szAbsPath, strOut, pszVersion, strVersion);
    if (iWrite >= 0) {
      Kestrix_Reply_Printf(kSavedVersion, strVersion.c_str());
    } else if (iWrite == kResultChanged) {
      Kestrix_Reply_Printf(kChangedVersion, kErrChanged, strVersion.c_str());
    } else if (iWrite == kResultInUse) {
      Kestrix_Reply_Printf(kInUseVersion, kErrChanged, strVersion.c_str());
    } else {
      Reply_Failure(iWrite, kWriteCodes);
    }
    return;
  }
  int nWrite = Write_Content_File(Kestrix_Cgi_Get_User_Auth_Type(), Kestrix_Cgi_Get_User(),
                                  bKeepPermission == 1, szAbsPath, strOut);
  if (nWrite >= 0) {
    Kestrix_Reply_Printf("%s\n", kSuccess);
    return;
  }
  Reply_Failure(nWrite, kWriteCodes);
}

}  // namespace TXT_EDITOR_CGI

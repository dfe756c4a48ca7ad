// The text editor's program: each request answered with exactly one JSON
// object, as a CGI program (one request per process, exit status 0) or by
// the workers of its own FastCGI responder.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/access.h"
#include "platform/cgi.h"
#include "platform/fd_owner.h"
#include "platform/file.h"
#include "platform/identity.h"
#include "platform/json.h"
#include "platform/reply.h"
#include "platform/save_log.h"
#include "platform/serve.h"
#include "platform/share.h"
#include "text-editor/base64.h"
#include "text-editor/content_operator.h"
#include "text-editor/content_writer.h"
#include "text-editor/conversion.h"
#include "text-editor/fast_path.h"
#include "text-editor/folder_list.h"
#include "text-editor/text_details.h"

using std::string;

namespace {

// Response templates.
const char kSuccess[] = "{ \"success\": true }";
const char kSessionError[] = "{ \"success\": false, \"error_code\": 5000 }";
const char kActionError[] = "{ \"success\": false, \"error_code\": 5302 }";
const char kCodeOnly[] = "{ \"success\": false, \"error_code\": %d }\n";
const char kCodeAndMessage[] =
    "{ \"success\": false, \"error_code\": %d, \"error_msg\": \"%s\" }\n";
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

void Reply_Code(int iCode) { Kestrix_Reply_Printf(kCodeOnly, iCode); }

void Reply_Message(int iCode, const char *pszMessage) {
  Kestrix_Reply_Printf(kCodeAndMessage, iCode, pszMessage);
}

// The response code of each failed result of one call; any other failure
// is answered with 5034 and the result code as the message.
struct Result_Code {
  int iResult;
  int iCode;
};

const Result_Code kReadCodes[] = {
    {-EACCES, kErrPrivilege}, {-ENOMEM, kErrMemory}, {-E2BIG, kErrTooLarge}};
const Result_Code kOpenConvertCodes[] = {{kResultNoConversion, kErrEncoding},
                                         {-ENOMEM, kErrMemory}};
const Result_Code kSaveConvertCodes[] = {
    {-EILSEQ, kErrIllegalSequence}, {-ENOMEM, kErrMemory}, {kResultNoConversion, kErrEncoding}};
const Result_Code kWriteCodes[] = {
    {-EACCES, kErrPrivilege}, {-ENOMEM, kErrMemory}, {-EDQUOT, kErrQuota}};

template <size_t N>
void Reply_Failure(int iResult, const Result_Code (&aCodes)[N]) {
  for (const Result_Code &tCode : aCodes) {
    if (tCode.iResult == iResult) {
      Reply_Code(tCode.iCode);
      return;
    }
  }
  Reply_Message(kErrOther, std::to_string(iResult).c_str());
}

// The text of a request parameter, for the parameters that must be present.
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

// The file's bytes and its text, as the details of an open compare them.
struct Read_Text {
  const char *pRead;  // the file's bytes
  size_t cbRead;
  const Open_Text *poText;
};

// Whether converting the cbText bytes of UTF-8 text at pText back into
// pszEncode, as a save does, gives exactly the cbRead bytes at pRead.
bool Is_Lossless(const char *pText, size_t cbText, const char *pRead, size_t cbRead,
                 const char *pszEncode) {
  // Without converting back where the answer is certain: UTF-8 is read as
  // it is, less the bytes that were dropped, and every ISO-8859-1 byte is a
  // character that is written back as that byte.
  const int iCertain = TEXT_EDITOR::Lossless_Without_Converting(pszEncode);
  if (iCertain == 1) return true;
  if (iCertain == 0) return cbText == cbRead && memcmp(pText, pRead, cbRead) == 0;
  return TEXT_EDITOR::Converts_Back_To(pText, cbText, pszEncode, pRead, cbRead);
}

bool Is_Lossless(const string &strRead, const string &strText, const string &strEncode) {
  return Is_Lossless(strText.data(), strText.size(), strRead.data(), strRead.size(),
                     strEncode.c_str());
}

// The same for an open's text. bRead: pszEncode is the charset the text was
// read in, as the open reports it, where the open may know the answer.
bool Is_Lossless(const Read_Text &tRead, const char *pszEncode, bool bRead) {
  const Open_Text &oText = *tRead.poText;
  if (bRead && oText.Round_Trips() >= 0) return oText.Round_Trips() == 1;
  if (oText.Is_Latin1() && TEXT_EDITOR::Lossless_Without_Converting(pszEncode) != 1) {
    // The UTF-8 text of the ISO-8859-1 bytes, made whole only here.
    string strText;
    string strIgnored;
    return Convert_Content("ISO-8859-1", "UTF-8", true, string(tRead.pRead, tRead.cbRead), strText,
                           strIgnored) >= 0 &&
           Is_Lossless(strText.data(), strText.size(), tRead.pRead, tRead.cbRead, pszEncode);
  }
  return Is_Lossless(oText.Text_Data(), oText.Text_Size(), tRead.pRead, tRead.cbRead, pszEncode);
}

// uchardet's charset for the file, when it is not the one reported and the
// file read in it and saved back in it gives the same bytes; else empty.
int Suggestion_For(const Read_Text &tRead, const string &strEncode, string &strSuggestion) {
  int iRet = Suggest_Charset(tRead.pRead, tRead.cbRead, strSuggestion);
  if (iRet < 0 || strSuggestion.empty()) return iRet;
  if (strcasecmp(strSuggestion.c_str(), strEncode.c_str()) == 0) {
    strSuggestion.clear();
    return 0;
  }
  const string strRead(tRead.pRead, tRead.cbRead);
  string strText;
  string strReported;
  if (Convert_Content(strSuggestion.c_str(), "UTF-8", true, strRead, strText, strReported) < 0 ||
      strcasecmp(strReported.c_str(), strEncode.c_str()) == 0 ||
      !Is_Lossless(strRead, strText, strReported)) {
    strSuggestion.clear();
  }
  return 0;
}

// The members an open with details=1 adds: "version", "lossless", "link"
// when the path is a symbolic link, when the encoding was detected
// (ptDetection, with iDetect the result of that run) "candidates", and when
// there is one "suggestion". false when memory runs out.
bool Add_Open_Details(PT_JSON ptResponse, const string &strVersion, bool bLossless, bool bLink,
                      const Charset_Detection *ptDetection, int iDetect, const Read_Text &tRead,
                      const string &strEncode) {
  Json_Dict_Add_Str(ptResponse, "version", strVersion.c_str());
  Json_Dict_Add_Bool(ptResponse, "lossless", bLossless ? 1 : 0);
  if (bLink) Json_Dict_Add_Bool(ptResponse, "link", 1);
  string strSuggestion;
  if (Suggestion_For(tRead, strEncode, strSuggestion) == -ENOMEM) return false;
  if (ptDetection == nullptr) {
    if (!strSuggestion.empty()) Json_Dict_Add_Str(ptResponse, "suggestion", strSuggestion.c_str());
    return true;
  }
  if (iDetect == -ENOMEM) return false;
  PT_JSON ptCandidates = Json_Array_Init();
  if (Json_Dict_Add_Json(ptResponse, "candidates", ptCandidates) != 0) return false;
  for (const Charset_Match &tMatch : ptDetection->vecOthers) {
    RAIIful_Json ojMatch;
    ojMatch.ptr = Json_Dict_Init();
    if (ojMatch.ptr == nullptr) return false;
    Json_Dict_Add_Str(ojMatch.ptr, "encoding", tMatch.strName.c_str());
    if (Json_Dict_Add_Int(ojMatch.ptr, "confidence", tMatch.iConfidence) != 0) return false;
    PT_JSON ptMatch = ojMatch.ptr;
    ojMatch.ptr = nullptr;
    if (Json_Array_Append(ptCandidates, ptMatch) != 0) return false;
  }
  if (!strSuggestion.empty()) Json_Dict_Add_Str(ptResponse, "suggestion", strSuggestion.c_str());
  return true;
}

// The name under which a save of strText as it is gives back strRead: the
// reported encoding when that does, else the byte order a UTF-16 file had;
// "" when no name does.
string Save_Encoding_For(const Read_Text &tRead, const string &strEncode, bool bLossless) {
  if (bLossless) return strEncode;
  // "UTF-16" saves big-endian; a file read in it that does not come back
  // the same was little-endian, or has bytes that no save gives back.
  if (strEncode == TEXT_EDITOR::kUtf16Reported && Is_Lossless(tRead, "UTF-16LE", false)) {
    return "UTF-16LE";
  }
  return string();
}

// The members about the file itself that an open with details=1 adds after
// those of Add_Open_Details: "save_encoding" (when there is one), "bom",
// "line_ends", "binary" and "writable".
void Add_File_Details(PT_JSON ptResponse, const Read_Text &tRead, const string &strEncode,
                      bool bLossless, bool bWritable) {
  const string strSaveEncoding = Save_Encoding_For(tRead, strEncode, bLossless);
  if (!strSaveEncoding.empty()) {
    Json_Dict_Add_Str(ptResponse, "save_encoding", strSaveEncoding.c_str());
  }
  const Open_Text &oText = *tRead.poText;
  TEXT_EDITOR::Text_Shape tShape = TEXT_EDITOR::Shape_Of_Text(oText.Text_Data(), oText.Text_Size());
  // ISO-8859-1 bytes have the controls of their UTF-8 text, and no
  // byte-order mark: U+FEFF is no character of theirs.
  if (oText.Is_Latin1()) tShape.bBom = false;
  Json_Dict_Add_Bool(ptResponse, "bom", tShape.bBom ? 1 : 0);
  Json_Dict_Add_Str(ptResponse, "line_ends", TEXT_EDITOR::Line_Ends_Name(tShape.eLineEnds));
  Json_Dict_Add_Bool(ptResponse, "binary", tShape.bBinary ? 1 : 0);
  Json_Dict_Add_Bool(ptResponse, "writable", bWritable ? 1 : 0);
}

// The members that an open with details=1 adds after "encoding", as the
// end of the reply's text (from the "," after the encoding on): those of
// Add_Open_Details and Add_File_Details. false when memory runs out.
bool Details_Tail(const Read_File_Facts &tFacts, int iSharePermission, const Read_Text &tRead,
                  const string &strVersion, const Charset_Detection *ptDetection, int iDetect,
                  const string &strEncode, string &strTail) {
  RAIIful_Json ojDetails;
  ojDetails.ptr = Json_Dict_Init();
  if (ojDetails.ptr == nullptr) return false;
  const bool bLossless = Is_Lossless(tRead, strEncode.c_str(), true);
  if (!Add_Open_Details(ojDetails.ptr, strVersion, bLossless, tFacts.bLink, ptDetection, iDetect,
                        tRead, strEncode)) {
    return false;
  }
  const bool bWritable = iSharePermission == SHARE_PRIV_READ_WRITE && tFacts.bWritable;
  Add_File_Details(ojDetails.ptr, tRead, strEncode, bLossless, bWritable);
  const char *pszText = Json_To_String(ojDetails.ptr);
  // "{...}": the members go on after the encoding's.
  if (pszText == nullptr || pszText[0] != '{') return false;
  strTail += ',';
  strTail += pszText + 1;
  return true;
}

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

// The file a request names, as the preamble found it.
struct Request_Target {
  const char *pszFile = nullptr;  // file_path; null when it is absent
  char szAbsPath[kPathRoom] = {0};
  int iSharePermission = 0;
};

// The target's virtual path resolved into tTarget.szAbsPath; false when it
// cannot be (and szAbsPath empty).
bool Resolve_Target(Request_Target &tTarget) {
  if (Kestrix_Virtual_Path_To_Absolute_Path(0, tTarget.pszFile, kPathRoom, tTarget.szAbsPath,
                                            nullptr) >= 0) {
    return true;
  }
  tTarget.szAbsPath[0] = '\0';
  return false;
}

// The user's privilege on the share that holds the target, stored in
// tTarget.iSharePermission; false when it cannot be told or the share
// refuses the user.
bool May_Use_Share(Request_Target &tTarget) {
  tTarget.iSharePermission = 0;
  return Kestrix_Get_Share_Privilege(Kestrix_Cgi_Get_User(), 1, tTarget.szAbsPath,
                                     &tTarget.iSharePermission) == 0 &&
         tTarget.iSharePermission != SHARE_PRIV_NO_ACCESS;
}

// May_Use_Share, with 5025 answered when the user may not.
bool Check_Share_Access(Request_Target &tTarget) {
  if (May_Use_Share(tTarget)) return true;
  Reply_Code(kErrPrivilege);
  return false;
}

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

// act=open: the file's text as Base64 of UTF-8, with the encoding it was
// read in. The preamble has resolved the path, checked the share and made
// the process the user.
void Cgi_Get_File_Content(Request_Target &tTarget) {
  const char *szAbsPath = tTarget.szAbsPath;
  // details=1 asks for the file's version, whether a save of the text as
  // it is gives the same bytes back, and the detector's other matches; the
  // file's bytes are then kept beside its text.
  const bool bDetails = Get_Flag("details") == 1;
  Byte_Buffer oInput;
  string strVersion;
  Read_File_Facts tFacts;
  int iRead = Read_Content_Bytes(szAbsPath, oInput, bDetails ? &strVersion : nullptr,
                                 bDetails ? &tFacts : nullptr);
  if (iRead < 0) {
    Reply_Failure(iRead, kReadCodes);
    return;
  }

  const char *pszEncoding = Kestrix_Cgi_Get_Param("encoding");
  const bool bDetected =
      pszEncoding == nullptr || pszEncoding[0] == '\0' || strcmp(pszEncoding, "auto") == 0;
  // With details, one run of the detector gives both the encoding the text
  // is read in and the candidates.
  Charset_Detection tDetection;
  int iDetect = 0;
  if (bDetails && bDetected && oInput.cbData != 0) {
    iDetect = Detect_Charset(oInput.pData, oInput.cbData, kMaxCandidates, tDetection);
    pszEncoding = tDetection.pszBest != nullptr ? tDetection.pszBest : "UTF-8";
  }
  Open_Text oText;
  string strEncode;
  int iConvert = oText.Prepare(pszEncoding, oInput, strEncode, bDetails);
  if (iConvert < 0) {
    Reply_Failure(iConvert, kOpenConvertCodes);
    return;
  }

  // The reply is {"success":true,"content":"BASE64","encoding":"NAME"}, in
  // the form of the JSON writer, and with details their members after it.
  // The Base64 needs no escaping and is written piece by piece straight from
  // the text; everything after it is made before the first byte is written,
  // so a failure still gets a reply of its own.
  string strTail = "\",\"encoding\":";
  if (!Json_Append_String(strTail, strEncode.data(), strEncode.size())) {
    Reply_Code(kErrMemory);
    return;
  }
  if (bDetails) {
    const Read_Text tRead = {oText.File_Data(), oText.File_Size(), &oText};
    if (!Details_Tail(tFacts, tTarget.iSharePermission, tRead, strVersion,
                      bDetected ? &tDetection : nullptr, iDetect, strEncode, strTail)) {
      Reply_Code(kErrMemory);
      return;
    }
  } else {
    strTail += '}';
  }
  static const char kHead[] = "{\"success\":true,\"content\":\"";
  Kestrix_Reply_Write(kHead, sizeof kHead - 1);
  oText.Write_Base64(Kestrix_Reply_Write);
  Kestrix_Reply_Write(strTail.data(), strTail.size());
}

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

// Owns the platform's share list.
struct Share_List_Owner {
  Share_List_Owner() = default;
  ~Share_List_Owner() {
    if (ptList != nullptr) Release_Share_List(ptList);
  }
  Share_List_Owner(const Share_List_Owner &) = delete;
  Share_List_Owner &operator=(const Share_List_Owner &) = delete;
  PT_SMB_SHARE ptList = nullptr;
};

// Appends a new object with a "name" member to ptArray; null when memory
// runs out.
PT_JSON Append_Named(PT_JSON ptArray, const char *pszName) {
  RAIIful_Json ojItem;
  ojItem.ptr = Json_Dict_Init();
  if (ojItem.ptr == nullptr) return nullptr;
  Json_Dict_Add_Str(ojItem.ptr, "name", pszName);
  PT_JSON ptItem = ojItem.ptr;
  ojItem.ptr = nullptr;
  return Json_Array_Append(ptArray, ptItem) == 0 ? ptItem : nullptr;
}

// Prints the reply that ojResponse holds, or 5402 when it could not be made
// whole.
void Reply_Json(const RAIIful_Json &ojResponse) {
  const char *pszText = ojResponse.ptr == nullptr ? nullptr : Json_To_String(ojResponse.ptr);
  if (pszText == nullptr) {
    Reply_Code(kErrMemory);
    return;
  }
  Kestrix_Reply_Write(pszText, strlen(pszText));
}

// Starts the reply {"success":true,"<pszKey>":[...]} of act=list in
// ojResponse and gives its array, once what it lists was found (iFound, a
// result code). Null, with the reply answered, when iFound is a failure or
// an object cannot be made.
PT_JSON Start_List_Reply(int iFound, RAIIful_Json &ojResponse, const char *pszKey) {
  if (iFound < 0) {
    Reply_Failure(iFound, kReadCodes);
    return nullptr;
  }
  ojResponse.ptr = Json_Dict_Init();
  if (ojResponse.ptr == nullptr) {
    Reply_Code(kErrMemory);
    return nullptr;
  }
  Json_Dict_Add_Bool(ojResponse.ptr, "success", 1);
  PT_JSON ptArray = Json_Array_Init();
  if (Json_Dict_Add_Json(ojResponse.ptr, pszKey, ptArray) != 0) {
    Reply_Code(kErrMemory);
    return nullptr;
  }
  return ptArray;
}

// act=list without file_path: {"success":true,"shares":[{"name":N,
// "writable":B},...]}, the shares this user may use, in the configuration's
// order. Each is resolved and judged as an open of it would be.
void Reply_Share_List() {
  // The user's home, when the configuration serves one under the user's
  // name, is a share once a request names it; this one names it first.
  const string strHome = string("/") + Kestrix_Cgi_Get_User();
  char szHome[kPathRoom] = {0};
  (void)Kestrix_Virtual_Path_To_Absolute_Path(0, strHome.c_str(), kPathRoom, szHome, nullptr);
  Share_List_Owner oShares;
  int iRet = Get_Samba_Share_List(kShareListAll, nullptr, -1, 1, nullptr, &oShares.ptList);
  RAIIful_Json ojResponse;
  PT_JSON ptShares = Start_List_Reply(iRet, ojResponse, "shares");
  if (ptShares == nullptr) return;
  for (PT_SMB_SHARE ptShare = oShares.ptList; ptShare != nullptr; ptShare = ptShare->ptNext) {
    const char *pszName = ptShare->pszName;
    if (strchr(pszName, '/') != nullptr || !TEXT_EDITOR::Is_Utf8(pszName, strlen(pszName))) {
      continue;  // no request could name it
    }
    // An unbrowseable share is not listed; a request may still name it.
    if (ptShare->bBrowseable == 0) continue;
    const string strVirtual = string("/") + pszName;
    Request_Target tShare;
    tShare.pszFile = strVirtual.c_str();
    if (!Resolve_Target(tShare) || !May_Use_Share(tShare)) continue;
    PT_JSON ptItem = Append_Named(ptShares, pszName);
    if (ptItem == nullptr) {
      Reply_Code(kErrMemory);
      return;
    }
    Json_Dict_Add_Bool(ptItem, "writable",
                       tShare.iSharePermission == SHARE_PRIV_READ_WRITE ? 1 : 0);
  }
  Reply_Json(ojResponse);
}

// act=list with a folder's file_path: {"success":true,"entries":[{"name":N,
// "type":"folder"|"file"|"link","size":S,"mtime":T,"writable":B},...] ("link":
// a symbolic link past the request's budget of walking steps, not followed),
// "truncated":B}, then "not_text":N only when N names were left out for not
// being UTF-8. The path is resolved and the share's privilege checked as
// for an open (by the preamble); then, as the user, the folder is read
// beneath its share.
void Reply_Folder_List(const char *szAbsPath, int iSharePermission) {
  std::vector<TEXT_EDITOR::Folder_Entry> vecEntries;
  bool bTruncated = false;
  size_t nNotText = 0;
  int iList = TEXT_EDITOR::List_Folder(szAbsPath, iSharePermission == SHARE_PRIV_READ_WRITE,
                                       vecEntries, &bTruncated, &nNotText);
  RAIIful_Json ojResponse;
  PT_JSON ptEntries = Start_List_Reply(iList, ojResponse, "entries");
  if (ptEntries == nullptr) return;
  for (const TEXT_EDITOR::Folder_Entry &tEntry : vecEntries) {
    PT_JSON ptItem = Append_Named(ptEntries, tEntry.strName.c_str());
    if (ptItem == nullptr) {
      Reply_Code(kErrMemory);
      return;
    }
    Json_Dict_Add_Str(ptItem, "type",
                      tEntry.bNotFollowed ? "link" : (tEntry.bFolder ? "folder" : "file"));
    Json_Dict_Add_Int64(ptItem, "size", tEntry.cbSize);
    Json_Dict_Add_Int64(ptItem, "mtime", tEntry.tMtime);
    Json_Dict_Add_Bool(ptItem, "writable", tEntry.bWritable ? 1 : 0);
    // Only an entry the share marks hidden says so.
    if (tEntry.bHidden) Json_Dict_Add_Bool(ptItem, "hidden", 1);
  }
  Json_Dict_Add_Bool(ojResponse.ptr, "truncated", bTruncated ? 1 : 0);
  if (nNotText > 0)
    Json_Dict_Add_Int64(ojResponse.ptr, "not_text", static_cast<long long>(nNotText));
  Reply_Json(ojResponse);
}

// act=list: the shares this user may use, or the entries of a folder.
void Cgi_List_Folder(Request_Target &tTarget) {
  if (tTarget.pszFile == nullptr) {
    Reply_Share_List();
  } else {
    Reply_Folder_List(tTarget.szAbsPath, tTarget.iSharePermission);
  }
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

// A CGI program, or the FastCGI responder when started with a listening
// socket (see platform/serve.h).
int main(int argc, char **argv) { return Kestrix_Serve(argc, argv, Warm_Up, Serve_Request); }

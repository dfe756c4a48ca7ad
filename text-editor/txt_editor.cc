// The text editor's CGI program: one request per process, answered with
// exactly one JSON object on standard output and exit status 0.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/access.h"
#include "platform/cgi.h"
#include "platform/file.h"
#include "platform/identity.h"
#include "platform/json.h"
#include "platform/share.h"
#include "text-editor/content_operator.h"

using std::string;

namespace {

// Response templates.
const char kSuccess[] = "{ \"success\": true }";
const char kSessionError[] = "{ \"success\": false, \"error_code\": 5000 }";
const char kActionError[] = "{ \"success\": false, \"error_code\": 5302 }";
const char kCodeOnly[] = "{ \"success\": false, \"error_code\": %d }\n";
const char kCodeAndMessage[] =
    "{ \"success\": false, \"error_code\": %d, \"error_msg\": \"%s\" }\n";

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
};

constexpr int kAbsPathSize = 4096;

void Reply_Code(int iCode) { printf(kCodeOnly, iCode); }

void Reply_Message(int iCode, const char *pszMessage) {
  printf(kCodeAndMessage, iCode, pszMessage);
}

// The response code of each failed result of one call; any other failure
// is answered with 5034 and the result code as the message.
struct Result_Code {
  int iResult;
  int iCode;
};

const Result_Code kReadCodes[] = {{-13, kErrPrivilege}, {-12, kErrMemory}, {-7, kErrTooLarge}};
const Result_Code kOpenConvertCodes[] = {{kResultNoConversion, kErrEncoding}, {-12, kErrMemory}};
const Result_Code kSaveConvertCodes[] = {
    {-84, kErrIllegalSequence}, {-12, kErrMemory}, {kResultNoConversion, kErrEncoding}};
const Result_Code kWriteCodes[] = {{-13, kErrPrivilege}, {-12, kErrMemory}, {-122, kErrQuota}};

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

// Whether a save's content is Base64 as the encoder writes it: characters of
// the alphabet in groups of four, with at most two "=" at the very end. The
// decoder takes anything and gives bytes for it; a character outside the
// alphabet (a "+" that a form turned into a space, a line break of wrapped
// output) would become bytes that no client meant.
constexpr bool Is_Base64_Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// 1 for each character of the alphabet, 0 for every other byte.
struct Base64_Char_Table {
  constexpr Base64_Char_Table() : aIs() {
    for (int i = 0; i < 256; ++i) aIs[i] = Is_Base64_Char(static_cast<unsigned char>(i)) ? 1 : 0;
  }
  unsigned char aIs[256];
};
constexpr Base64_Char_Table kBase64Chars;

bool Is_Base64_Text(const char *pszText, size_t cbText) {
  if (cbText % 4 != 0) return false;
  size_t cbData = cbText;
  for (int nPad = 0; nPad < 2 && cbData > 0 && pszText[cbData - 1] == '='; ++nPad) --cbData;
  const auto *pszIn = reinterpret_cast<const unsigned char *>(pszText);
  // Blocks of 64 without a branch per character.
  size_t i = 0;
  for (; i + 64 <= cbData; i += 64) {
    unsigned char nAll = 1;
    for (size_t k = 0; k < 64; ++k) nAll &= kBase64Chars.aIs[pszIn[i + k]];
    if (nAll == 0) return false;
  }
  for (; i < cbData; ++i) {
    if (kBase64Chars.aIs[pszIn[i]] == 0) return false;
  }
  return true;
}

int Get_Flag(const char *pszName) {
  int iValue = 0;
  if (Kestrix_Cgi_Get_Boolean_Param(pszName, &iValue) != 0) return 0;
  return iValue;
}

// act=open: the file's text as Base64 of UTF-8, with the encoding it was
// read in.
void Cgi_Get_File_Content() {
  char szAbsPath[kAbsPathSize] = {0};
  const char *pszFile = nullptr;
  if (!Require_Param("file_path", "file", &pszFile)) return;
  if (Kestrix_Virtual_Path_To_Absolute_Path(0, pszFile, kAbsPathSize, szAbsPath, nullptr) < 0) {
    Reply_Message(kErrPath, "abs path");
    return;
  }

  int iSharePermission = 0;
  if (Kestrix_Get_Share_Privilege(Kestrix_Cgi_Get_User(), 1, szAbsPath, &iSharePermission) != 0 ||
      iSharePermission == SHARE_PRIV_NO_ACCESS) {
    Reply_Code(kErrPrivilege);
    return;
  }

  // From here on the process is the user, so the kernel decides whether the
  // file may be read.
  if (ChCurProc_Uid_and_Gid(Kestrix_Cgi_Get_User_Auth_Type(), Kestrix_Cgi_Get_User()) != 0) {
    Reply_Message(kErrPath, "pid");
    return;
  }

  Byte_Buffer oInput;
  int iRead = Read_Content_Bytes(szAbsPath, oInput);
  if (iRead < 0) {
    Reply_Failure(iRead, kReadCodes);
    return;
  }

  const char *pszEncoding = Kestrix_Cgi_Get_Param("encoding");
  Open_Text oText;
  string strEncode;
  int iConvert = oText.Prepare(pszEncoding, oInput, strEncode);
  if (iConvert < 0) {
    Reply_Failure(iConvert, kOpenConvertCodes);
    return;
  }

  // The reply is {"success":true,"content":"BASE64","encoding":"NAME"}, in
  // the form of the JSON writer. The Base64 needs no escaping and is written
  // piece by piece straight from the text; everything after it is made
  // before the first byte is written, so a failure still gets a reply of
  // its own.
  string strTail = "\",\"encoding\":";
  if (!Json_Append_String(strTail, strEncode.data(), strEncode.size())) {
    Reply_Code(kErrMemory);
    return;
  }
  strTail += '}';
  fputs("{\"success\":true,\"content\":\"", stdout);
  oText.Write_Base64(stdout);
  fwrite(strTail.data(), 1, strTail.size(), stdout);
}

// act=save: stores Base64 of UTF-8 text in the named encoding.
void Cgi_Save_Text_File() {
  char szAbsPath[kAbsPathSize] = {0};
  const char *pszFile = nullptr;
  if (!Require_Param("file_path", "file", &pszFile)) return;
  if (Kestrix_Virtual_Path_To_Absolute_Path(0, pszFile, kAbsPathSize, szAbsPath, nullptr) < 0) {
    Reply_Message(kErrPath, "abs path");
    return;
  }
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

  // The existence check runs before the writer's own checks, with the
  // user's identity: a user who may not use the share, or not look into
  // the folder, is refused as any write would be, whatever is there.
  int bForce = Get_Flag("force_save");
  if (bForce == 0) {
    int iSharePermission = 0;
    if (Kestrix_Get_Share_Privilege(Kestrix_Cgi_Get_User(), 1, szAbsPath, &iSharePermission) != 0 ||
        iSharePermission == SHARE_PRIV_NO_ACCESS) {
      Reply_Code(kErrPrivilege);
      return;
    }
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
  // a request is refused.
  // The content is decoded where the request holds it.
  const size_t cbContentBase64 = strlen(pszContentBase64);
  if (!Is_Base64_Text(pszContentBase64, cbContentBase64)) {
    Reply_Message(kErrParameter, "content");
    return;
  }
  string strDecode = TXT_Base64_Decode(pszContentBase64, cbContentBase64);
  // Empty bytes of non-empty Base64: there was no memory for them.
  if (strDecode.empty() && cbContentBase64 != 0) {
    Reply_Code(kErrMemory);
    return;
  }

  string strOut;
  string strEncode;
  int iConvert =
      Convert_Content("UTF-8", pszEncoding, bForce != 0, std::move(strDecode), strOut, strEncode);
  if (iConvert < 0) {
    Reply_Failure(iConvert, kSaveConvertCodes);
    return;
  }

  int nWrite = Write_Content_File(Kestrix_Cgi_Get_User_Auth_Type(), Kestrix_Cgi_Get_User(),
                                  bKeepPermission == 1, szAbsPath, std::move(strOut));
  if (nWrite >= 0) {
    printf("%s\n", kSuccess);
    return;
  }
  Reply_Failure(nWrite, kWriteCodes);
}

struct Action {
  const char *pszName;
  void (*pfnHandler)();
};

const Action kActions[] = {
    {"open", Cgi_Get_File_Content},
    {"save", Cgi_Save_Text_File},
};

}  // namespace

int main(int /*argc*/, char ** /*argv*/) {
  const int iInit = Kestrix_Cgi_Init(1, 1);
  if (Kestrix_Cgi_Revive_Session(0) != 0) {
    printf("%s\n", kSessionError);
    return 0;
  }
  // A request that could not be read for lack of memory is not known well
  // enough to act on, or even to tell which action it asks for.
  if (iInit == -ENOMEM) {
    Reply_Code(kErrMemory);
    return 0;
  }
  const char *pszAct = Kestrix_Cgi_Get_Param("act");
  if (pszAct != nullptr) {
    for (const Action &tAction : kActions) {
      if (strcmp(pszAct, tAction.pszName) == 0) {
        // A handler prints its reply only at the end, so a request whose
        // text buffers cannot be allocated still gets exactly one object.
        try {
          tAction.pfnHandler();
        } catch (const std::bad_alloc &) {
          Reply_Code(kErrMemory);
        }
        return 0;
      }
    }
  }
  printf("%s\n", kActionError);
  return 0;
}

#include "text-editor/open_details.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "platform/access.h"
#include "platform/json.h"
#include "text-editor/conversion.h"
#include "text-editor/fast_path.h"
#include "text-editor/text_details.h"

using std::string;

namespace TXT_EDITOR_CGI {

namespace {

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
// "candidates", and when there is one "suggestion". false when memory runs
// out.
bool Add_Open_Details(PT_JSON ptResponse, const Open_Facts &tOpen, bool bLossless) {
  Json_Dict_Add_Str(ptResponse, "version", tOpen.strVersion.c_str());
  Json_Dict_Add_Bool(ptResponse, "lossless", bLossless ? 1 : 0);
  if (tOpen.tFile.bLink) Json_Dict_Add_Bool(ptResponse, "link", 1);
  string strSuggestion;
  if (Suggestion_For(tOpen.tRead, tOpen.strEncode, strSuggestion) == -ENOMEM) return false;
  const Charset_Detection *ptDetection = tOpen.ptDetection;
  if (ptDetection == nullptr) {
    if (!strSuggestion.empty()) Json_Dict_Add_Str(ptResponse, "suggestion", strSuggestion.c_str());
    return true;
  }
  if (tOpen.iDetect == -ENOMEM) return false;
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

}  // namespace

// The members that an open with details=1 adds after "encoding", as the
// end of the reply's text (from the "," after the encoding on): those of
// Add_Open_Details and Add_File_Details. false when memory runs out.
bool Details_Tail(const Open_Facts &tOpen, string &strTail) {
  RAIIful_Json ojDetails;
  ojDetails.ptr = Json_Dict_Init();
  if (ojDetails.ptr == nullptr) return false;
  const bool bLossless = Is_Lossless(tOpen.tRead, tOpen.strEncode.c_str(), true);
  if (!Add_Open_Details(ojDetails.ptr, tOpen, bLossless)) return false;
  const bool bWritable = tOpen.iSharePermission == SHARE_PRIV_READ_WRITE && tOpen.tFile.bWritable;
  Add_File_Details(ojDetails.ptr, tOpen.tRead, tOpen.strEncode, bLossless, bWritable);
  const char *pszText = Json_To_String(ojDetails.ptr);
  // "{...}": the members go on after the encoding's.
  if (pszText == nullptr || pszText[0] != '{') return false;
  strTail += ',';
  strTail += pszText + 1;
  return true;
}

}  // namespace TXT_EDITOR_CGI

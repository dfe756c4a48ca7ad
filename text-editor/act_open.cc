// act=open: the file's text as Base64 of UTF-8, with the encoding it was
// read in, and with details=1 what the program can tell about the file.
#include <cstring>
#include <string>

#include "platform/cgi.h"
#include "platform/json.h"
#include "platform/reply.h"
#include "text-editor/action.h"
#include "text-editor/content_operator.h"
#include "text-editor/open_details.h"

using std::string;

namespace TXT_EDITOR_CGI {

namespace {

const Result_Code kOpenConvertCodes[] = {{kResultNoConversion, kErrEncoding},
                                         {-ENOMEM, kErrMemory}};

}  // namespace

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
  Open_Facts tOpen;
  int iRead = Read_Content_Bytes(szAbsPath, oInput, bDetails ? &tOpen.strVersion : nullptr,
                                 bDetails ? &tOpen.tFile : nullptr);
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
  if (bDetails && bDetected && oInput.cbData != 0) {
    tOpen.iDetect = Detect_Charset(oInput.pData, oInput.cbData, kMaxCandidates, tDetection);
    pszEncoding = tDetection.pszBest != nullptr ? tDetection.pszBest : "UTF-8";
  }
  Open_Text oText;
  string &strEncode = tOpen.strEncode;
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
    tOpen.tRead = {oText.File_Data(), oText.File_Size(), &oText};
    tOpen.iSharePermission = tTarget.iSharePermission;
    tOpen.ptDetection = bDetected ? &tDetection : nullptr;
    if (!Details_Tail(tOpen, strTail)) {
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

}  // namespace TXT_EDITOR_CGI

// Fuzzes the request parser with arbitrary bodies and boundaries. The first
// byte picks what is parsed:
//   0: a form component, checked against a plain decoder;
//   1: a urlencoded body;
//   2: a multipart body: the next byte is the boundary's length, then the
//      boundary, then the body;
//   3: a whole request: CONTENT_TYPE, CONTENT_LENGTH and QUERY_STRING as
//      the first three lines, the rest as the body on a pipe.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/linux/request_parser.h"

namespace {

using TEXT_EDITOR::Cgi_Param;

void Check(bool bHolds, const char *pszWhat) {
  if (!bHolds) {
    fprintf(stderr, "request_parser_fuzz: %s\n", pszWhat);
    abort();
  }
}

// An exactly sized copy with the one spare byte the parser may write.
struct Buffer {
  Buffer(const uint8_t *pData, size_t cb) : p(static_cast<char *>(malloc(cb + 1))), cbData(cb) {
    if (cb > 0) memcpy(p, pData, cb);
    p[cb] = '\x7f';
  }
  ~Buffer() { free(p); }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  bool Holds(const char *pSpan, size_t cbSpan) const {
    return pSpan >= p && pSpan + cbSpan <= p + cbData;
  }
  char *p;
  size_t cbData;
};

std::string Plain_Decode(const std::string &strIn) {
  auto Hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string strOut;
  for (size_t i = 0; i < strIn.size(); ++i) {
    if (strIn[i] == '+') {
      strOut += ' ';
    } else if (strIn[i] == '%' && i + 2 < strIn.size() && Hex(strIn[i + 1]) && Hex(strIn[i + 2])) {
      strOut += static_cast<char>(strtol(strIn.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      strOut += strIn[i];
    }
  }
  return strOut;
}

void Check_Params(const Buffer &oBuffer, const std::vector<Cgi_Param> &vecParams) {
  for (const Cgi_Param &oParam : vecParams) {
    Check(oBuffer.Holds(oParam.pName, oParam.cbName), "name outside the buffer");
    Check(oParam.pValue >= oBuffer.p &&
              oParam.pValue + oParam.cbValue <= oBuffer.p + oBuffer.cbData + 1,
          "value outside the buffer");
    Check(oParam.pValue[oParam.cbValue] == '\0', "value without its NUL");
  }
}

void Fuzz_Urlencoded(const uint8_t *pData, size_t cb) {
  Buffer oBuffer(pData, cb);
  std::vector<Cgi_Param> vecParams;
  TEXT_EDITOR::Parse_Urlencoded(oBuffer.p, cb, vecParams);
  Check_Params(oBuffer, vecParams);
  // Each pair of the input gives one parameter, decoded by the plain rule,
  // up to the first kMaxParams pairs.
  std::string strIn(reinterpret_cast<const char *>(pData), cb);
  size_t iParam = 0;
  size_t iPos = 0;
  while (iPos <= strIn.size() && iParam < TEXT_EDITOR::kMaxParams) {
    size_t iAmp = strIn.find('&', iPos);
    if (iAmp == std::string::npos) iAmp = strIn.size();
    if (iAmp > iPos) {
      std::string strPair = strIn.substr(iPos, iAmp - iPos);
      size_t iEq = strPair.find('=');
      std::string strName = Plain_Decode(strPair.substr(0, iEq));
      std::string strValue = iEq == std::string::npos ? "" : Plain_Decode(strPair.substr(iEq + 1));
      Check(iParam < vecParams.size(), "pair missing");
      Check(std::string(vecParams[iParam].pName, vecParams[iParam].cbName) == strName, "name");
      Check(std::string(vecParams[iParam].pValue, vecParams[iParam].cbValue) == strValue, "value");
      ++iParam;
    }
    iPos = iAmp + 1;
  }
  Check(iParam == vecParams.size(), "extra pairs");
}

void Fuzz_Multipart(const uint8_t *pData, size_t cb) {
  if (cb < 1) return;
  size_t cbBoundary = pData[0] % 80;
  if (cb < 1 + cbBoundary) return;
  std::string strBoundary(reinterpret_cast<const char *>(pData + 1), cbBoundary);
  Buffer oBuffer(pData + 1 + cbBoundary, cb - 1 - cbBoundary);
  std::vector<Cgi_Param> vecParams(1, Cgi_Param{"x", 1, "", 0});
  int iRet = TEXT_EDITOR::Parse_Multipart(oBuffer.p, oBuffer.cbData, strBoundary, vecParams);
  if (iRet < 0) {
    Check(vecParams.size() == 1, "parameters from a refused body");
    return;
  }
  vecParams.erase(vecParams.begin());
  Check(vecParams.size() <= TEXT_EDITOR::kMaxParams, "more parts than the cap");
  Check_Params(oBuffer, vecParams);
  // Each value ends where a delimiter starts (its CR now the value's NUL).
  const std::string strRest = "\n--" + strBoundary;
  for (const Cgi_Param &oParam : vecParams) {
    const char *pAfter = oParam.pValue + oParam.cbValue + 1;
    Check(static_cast<size_t>(oBuffer.p + oBuffer.cbData - pAfter) >= strRest.size() &&
              memcmp(pAfter, strRest.data(), strRest.size()) == 0,
          "value not ended by a delimiter");
  }
  // The boundary parsed back from a content type naming it.
  std::string strType = "multipart/form-data; boundary=\"" + strBoundary + "\"";
  std::string strParsed;
  if (TEXT_EDITOR::Multipart_Boundary(strType.c_str(), strParsed)) {
    Check(strParsed.size() <= strBoundary.size(), "boundary grew");
  }
}

void Fuzz_Request(const uint8_t *pData, size_t cb) {
  std::string strIn(reinterpret_cast<const char *>(pData), cb);
  std::string astrLines[3];
  size_t iPos = 0;
  for (std::string &strLine : astrLines) {
    size_t iEnd = strIn.find('\n', iPos);
    if (iEnd == std::string::npos) return;
    strLine = strIn.substr(iPos, iEnd - iPos);
    iPos = iEnd + 1;
  }
  std::string strBody = strIn.substr(iPos);
  if (strBody.size() > 60000) return;  // what a pipe holds without a reader
  int afdPipe[2];
  if (pipe(afdPipe) != 0) return;
  if (write(afdPipe[1], strBody.data(), strBody.size()) != static_cast<ssize_t>(strBody.size())) {
    abort();
  }
  close(afdPipe[1]);
  for (std::string &strLine : astrLines) strLine = strLine.c_str();  // env texts hold no NUL
  TEXT_EDITOR::Request_Env oEnv;
  oEnv.pszMethod = "POST";
  oEnv.pszContentType = astrLines[0].c_str();
  oEnv.pszContentLength = astrLines[1].c_str();
  oEnv.pszQuery = astrLines[2].c_str();
  TEXT_EDITOR::Request oRequest;
  int iRet = oRequest.Parse(oEnv, true, afdPipe[0]);
  close(afdPipe[0]);
  // A body that was not read whole gives nothing: only the query counts.
  if (iRet < 0) {
    TEXT_EDITOR::Request oQueryOnly;
    TEXT_EDITOR::Request_Env oGet = oEnv;
    oGet.pszMethod = "GET";
    oQueryOnly.Parse(oGet, true, -1);
    for (const char *pszName : {"act", "file_path", "content", "a", ""}) {
      const Cgi_Param *ptA = oRequest.Find(pszName);
      const Cgi_Param *ptB = oQueryOnly.Find(pszName);
      Check((ptA == nullptr) == (ptB == nullptr), "body parameter after a failure");
      if (ptA != nullptr) {
        Check(ptA->cbValue == ptB->cbValue && memcmp(ptA->pValue, ptB->pValue, ptA->cbValue) == 0,
              "query parameter differs");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
  if (cbData < 1) return 0;
  const uint8_t *pRest = pData + 1;
  const size_t cbRest = cbData - 1;
  switch (pData[0] % 4) {
    case 0: {
      Buffer oBuffer(pRest, cbRest);
      size_t cb = TEXT_EDITOR::Form_Decode_In_Place(oBuffer.p, cbRest);
      std::string strExpected =
          Plain_Decode(std::string(reinterpret_cast<const char *>(pRest), cbRest));
      Check(std::string(oBuffer.p, cb) == strExpected, "decoding differs from the plain rule");
      break;
    }
    case 1:
      Fuzz_Urlencoded(pRest, cbRest);
      break;
    case 2:
      Fuzz_Multipart(pRest, cbRest);
      break;
    default:
      Fuzz_Request(pRest, cbRest);
      break;
  }
  return 0;
}

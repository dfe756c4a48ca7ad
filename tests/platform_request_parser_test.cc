// The request parser: form decoding, urlencoded and multipart bodies, and
// whole requests read from a pipe as the CGI layer reads standard input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/request_parser.h"

namespace {

using TEXT_EDITOR::Cgi_Param;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A parser-ready copy of a text: its bytes and one spare byte.
std::vector<char> Buffer(const std::string &strText) {
  std::vector<char> vecBuffer(strText.begin(), strText.end());
  // The spare byte is where the NUL of a value ending the body goes: for "a=1" that is index 3. It
  // starts as a non-zero byte, so a terminator that is never written is caught by To_Pairs.
  vecBuffer.push_back('\x7f');
  return vecBuffer;
}

// The read end of a pipe that holds strBody and then ends, as a request's
// standard input; -1 when the pipe cannot be made.
int Body_Pipe(const std::string &strBody) {
  int afdPipe[2];
  if (pipe(afdPipe) != 0) return -1;
  // The whole body is written before anyone reads, so it must fit in the pipe's own buffer; a
  // larger one would block here for good.
  const bool bWritten =
      write(afdPipe[1], strBody.data(), strBody.size()) == static_cast<ssize_t>(strBody.size());
  // Closing the write end is what lets the reader see the end of input. Left open, a request that
  // announces more bytes than it has would wait forever instead of failing as short.
  close(afdPipe[1]);
  if (!bWritten) {
    close(afdPipe[0]);
    return -1;
  }
  return afdPipe[0];
}

// Copies names and values by length rather than up to the first NUL, so a decoded %00 inside a
// value survives into the comparison.
Pairs To_Pairs(const std::vector<Cgi_Param> &vecParams) {
  Pairs vecPairs;
  for (const Cgi_Param &oParam : vecParams) {
    // Every value is NUL-terminated where its length says.
    EXPECT_EQ(oParam.pValue[oParam.cbValue], '\0');
    vecPairs.emplace_back(std::string(oParam.pName, oParam.cbName),
                          std::string(oParam.pValue, oParam.cbValue));
  }
  return vecPairs;
}

std::string Repeat(const std::string &strUnit, int nTimes) {
  std::string strOut;
  for (int i = 0; i < nTimes; ++i) strOut += strUnit;
  return strOut;
}

// A percent sign without two hex digits after it stays as it is, and decoding resumes at the very
// next character. So "%%41" keeps the first sign and decodes the rest to give "%A", and "%2%41"
// gives "%2A". Hex digits count in either case.
TEST(FormDecodeTest, DecodesPlusAndPercentAndKeepsMalformedPercent) {
  struct Case {
    std::string strIn;
    std::string strOut;
  } aCases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a+b++c", "a b  c"},
      {"%41%42%43", "ABC"},
      {"%2B%2f%3D", "+/="},
      {"%e2%82%AC", "\xe2\x82\xac"},
      {"%00x%00", std::string("\0x\0", 3)},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%4g%zz", "%4g%zz"},
      {"%%41", "%A"},
      {"%+41", "% 41"},
      {"a%2", "a%2"},
      {"%2%41", "%2A"},
      // Runs of escapes and of '+' across 16-byte blocks, as bodies of
      // escaped bytes have them, broken by a malformed escape.
      {Repeat("%41", 12), std::string(12, 'A')},
      {std::string(40, '+'), std::string(40, ' ')},
      {std::string(17, '+') + Repeat("%41", 6) + "%4g" + std::string(20, 'x') + "%41+",
       std::string(17, ' ') + std::string(6, 'A') + "%4g" + std::string(20, 'x') + "A "},
      {"0123456789a+%41%zz%41" + std::string(16, 'y') + "%4",
       "0123456789a A%zzA" + std::string(16, 'y') + "%4"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.strIn);
    std::vector<char> vecBuffer = Buffer(tCase.strIn);
    // Decoding can work in place because the text never grows: an escape shrinks from three bytes
    // to one and everything else keeps its size. The returned length is the only mark of the end,
    // since the result may hold NULs, as "%00x%00" does with its three bytes.
    size_t cb = TEXT_EDITOR::Form_Decode_In_Place(vecBuffer.data(), tCase.strIn.size());
    EXPECT_EQ(std::string(vecBuffer.data(), cb), tCase.strOut);
  }
}

// The in-place decoder against a plain one on long random texts, so that
// runs between escapes of every length and escapes at the ends are covered.
TEST(FormDecodeTest, MatchesPlainDecoderOnRandomText) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 oRandom(20240601);
  // Hex digits in both cases are mixed with "%", "+" and characters such as "g" and "Z" that are
  // not hex, so both valid and malformed escapes turn up often.
  const char kAlphabet[] = "AZaz09/=+%2BFf3Dg&";
  for (int iRound = 0; iRound < 200; ++iRound) {
    std::string strIn(oRandom() % 3000, ' ');
    // The size less one leaves out the array's closing NUL.
    for (char &c : strIn) c = kAlphabet[oRandom() % (sizeof(kAlphabet) - 1)];
    std::string strExpected;
    for (size_t i = 0; i < strIn.size(); ++i) {
      auto Hex = [](char h) { return isxdigit(static_cast<unsigned char>(h)) != 0; };
      if (strIn[i] == '+') {
        // Both digits must lie inside the text. For "%41" at the very end, i + 2 is 2 and the size
        // 3, so it is decoded; for "%4" the size is 2 and the sign is copied as it stands.
        strExpected += ' ';
      } else if (strIn[i] == '%' && i + 2 < strIn.size() && Hex(strIn[i + 1]) &&
                 Hex(strIn[i + 2])) {
        strExpected += static_cast<char>(std::stoi(strIn.substr(i + 1, 2), nullptr, 16));
        // Skips the two digits; the loop's own step moves past the percent sign.
        i += 2;
      } else {
        strExpected += strIn[i];
      }
    }
    std::vector<char> vecBuffer = Buffer(strIn);
    size_t cb = TEXT_EDITOR::Form_Decode_In_Place(vecBuffer.data(), strIn.size());
    ASSERT_EQ(std::string(vecBuffer.data(), cb), strExpected) << strIn;
  }
}

// The body is split at "&" and at the first "=" of each piece before anything is decoded, so an
// escaped separator is plain text: "a%3Db=c%26d" is one pair, "a=b" with "c&d". Empty pieces
// vanish, a piece without "=" has an empty value, and "=x" keeps its empty name. Repeated names
// are all kept.
TEST(UrlencodedTest, SplitsPairsInOrder) {
  struct Case {
    std::string strBody;
    Pairs vecExpected;
  } aCases[] = {
      {"", {}},
      {"&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"flag", {{"flag", ""}}},
      {"a=&b", {{"a", ""}, {"b", ""}}},
      {"=x", {{"", "x"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"a%3Db=c%26d", {{"a=b", "c&d"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"f=%2Fdocs%2F%00x", {{"f", std::string("/docs/\0x", 8)}}},
      {"c=%%%", {{"c", "%%%"}}},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.strBody);
    std::vector<char> vecBuffer = Buffer(tCase.strBody);
    std::vector<Cgi_Param> vecParams;
    TEXT_EDITOR::Parse_Urlencoded(vecBuffer.data(), tCase.strBody.size(), vecParams);
    // To_Pairs makes its copies while vecBuffer is still alive, as the parser works inside that
    // buffer and a Cgi_Param refers to its bytes by pointer and length.
    EXPECT_EQ(To_Pairs(vecParams), tCase.vecExpected);
  }
}

TEST(MultipartTest, BoundaryFromContentType) {
  // 70 characters is the longest boundary accepted; the table tries exactly that many and one
  // more.
  const std::string str70(70, 'b');
  struct Case {
    std::string strType;
    bool bOk;
    std::string strBoundary;
  } aCases[] = {
      {"multipart/form-data; boundary=abc", true, "abc"},
      {"Multipart/Form-Data;boundary=abc", true, "abc"},
      {"multipart/form-data; BOUNDARY=\"a b;c\"", true, "a b;c"},
      {"multipart/form-data; charset=utf-8; boundary=zz", true, "zz"},
      {"multipart/form-data; boundary=" + str70, true, str70},
      {"multipart/form-data; boundary=" + str70 + "b", false, ""},
      {"multipart/form-data; boundary=", false, ""},
      {"multipart/form-data; boundary=\"\"", false, ""},
      {"multipart/form-data; boundary=\"abc", false, ""},
      {"multipart/form-data", false, ""},
      {"multipart/mixed; boundary=abc", false, ""},
      {"application/x-www-form-urlencoded; boundary=abc", false, ""},
      {"", false, ""},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.strType);
    std::string strBoundary;
    EXPECT_EQ(TEXT_EDITOR::Multipart_Boundary(tCase.strType.c_str(), strBoundary), tCase.bOk);
    // After a refusal the content of strBoundary is left open, so it is compared only on success.
    if (tCase.bOk) {
      EXPECT_EQ(strBoundary, tCase.strBoundary);
    }
  }
  std::string strBoundary;
  EXPECT_FALSE(TEXT_EDITOR::Multipart_Boundary(nullptr, strBoundary));
}

TEST(MultipartTest, NamedPartsBecomeParametersAndMalformedBodiesGiveNone) {
  // A file content made to look like its own delimiter: "--XYZ" without a line break before it,
  // and "\r\n--XYZZ", where another letter follows the boundary. Both must stay in the value. The
  // length of 29 is given because the text holds a NUL, at which the constructor would otherwise
  // stop.
  const std::string strFile("line 1\r\nline 2\0\xff--XYZ\r\n--XYZZ", 29);
  struct Case {
    const char *pszWhat;
    std::string strBody;
    int iResult;  // 0, or negative
    Pairs vecExpected;
  } aCases[] = {
      {"text and file parts",
       "--XYZ\r\nContent-Disposition: form-data; name=\"act\"\r\n\r\nsave\r\n"
       "--XYZ\r\nContent-Disposition: form-data; name=\"content\"; filename=\"a.txt\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n" +
           strFile + "\r\n--XYZ--\r\n",
       0,
       {{"act", "save"}, {"content", strFile}}},
      {"preamble, padding, epilogue, header case, unquoted name",
       "preamble\r\n--XYZ  \t\r\ncontent-disposition: FORM-DATA; NAME=a\r\n\r\n1\r\n--XYZ--tail",
       0,
       {{"a", "1"}}},
      {"empty value and parts without a name or not form-data",
       "--XYZ\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n"
       "--XYZ\r\nContent-Type: text/plain\r\n\r\nnameless\r\n"
       "--XYZ\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nx\r\n"
       "--XYZ\r\n\r\nno headers\r\n--XYZ--",
       0,
       {{"e", ""}}},
      {"repeated names keep both, in order",
       "--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n2\r\n--XYZ--",
       0,
       {{"a", "1"}, {"a", "2"}}},
      {"missing closing delimiter",
       "--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XYZ\r\n",
       -1,
       {}},
      {"body ends inside a value",
       "--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1234",
       -1,
       {}},
      {"no delimiter at all", "a=1&b=2", -1, {}},
      {"empty body", "", -1, {}},
      {"headers without a blank line",
       "--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n1\r\n--XYZ\r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--XYZ--",
       -1,
       {}},
      {"garbage after a boundary",
       "--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XYZ-",
       -1,
       {}},
      {"only a closing delimiter", "--XYZ--", 0, {}},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    std::vector<char> vecBuffer = Buffer(tCase.strBody);
    std::vector<Cgi_Param> vecParams;
    int iRet =
        TEXT_EDITOR::Parse_Multipart(vecBuffer.data(), tCase.strBody.size(), "XYZ", vecParams);
    if (tCase.iResult == 0) {
      EXPECT_EQ(iRet, 0);
    } else {
      EXPECT_LT(iRet, 0);
    }
    // Checked for failures too: a body without its closing delimiter gives no parameters at all,
    // even when its first part was complete, so a cut-off upload cannot pass for a shorter one.
    EXPECT_EQ(To_Pairs(vecParams), tCase.vecExpected);
  }
}

// The whole text must be one decimal integer within int, with at most one sign and no spaces, or
// exactly "true" or "false" in lower case. Leading zeros do not mean octal: "007" is 7.
TEST(FlagTest, DecimalIntegersAndTrueFalse) {
  struct Case {
    const char *pszText;
    bool bOk;
    int iValue;
  } aCases[] = {
      {"0", true, 0},
      {"1", true, 1},
      {"2", true, 2},
      {"-3", true, -3},
      {"+4", true, 4},
      {"007", true, 7},
      {"true", true, 1},
      {"false", true, 0},
      {"2147483647", true, 2147483647},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1x", false, 0},
      {"0x10", false, 0},
      {"TRUE", false, 0},
      {"yes", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszText);
    // A starting value that no case expects shows that a refused text leaves the caller's variable
    // untouched.
    int iValue = 12345;
    int iRet = TEXT_EDITOR::Parse_Flag_Text(tCase.pszText, &iValue);
    if (tCase.bOk) {
      EXPECT_EQ(iRet, 0);
      EXPECT_EQ(iValue, tCase.iValue);
    } else {
      EXPECT_NE(iRet, 0);
      EXPECT_EQ(iValue, 12345);
    }
  }
  int iValue = 0;
  EXPECT_NE(TEXT_EDITOR::Parse_Flag_Text(nullptr, &iValue), 0);
}

// Recognised by its address, not its text, so a table row must name this array itself; a literal
// with the same characters would be handed over as a length.
const char kBodySize[] = "<size>";

// A whole request, its body written to a pipe that stands for standard input.
struct Request_Case {
  const char *pszWhat;
  const char *pszMethod;
  const char *pszQuery;
  const char *pszType;
  const char *pszLength;  // null: unset; kBodySize: the body's length
  std::string strBody;
  // Handed to Parse as its choice whether to use the body. When false, the body's parameters are
  // absent and the call still succeeds.
  bool bReadBody;
  bool bOk;
  Pairs vecExpected;  // (name, value of Find(name)); "<absent>" for none
};

// Keeps a missing parameter apart from one whose value is empty.
std::string Found(const TEXT_EDITOR::Request &oRequest, const std::string &strName) {
  const Cgi_Param *ptParam = oRequest.Find(strName.c_str());
  return ptParam == nullptr ? "<absent>" : std::string(ptParam->pValue, ptParam->cbValue);
}

// A parameter is looked for in the body first and then in the query string, and the first
// occurrence within each wins. If the body is short, has no valid length or is malformed, Parse
// fails and none of its parameters appear, but those of the query string remain available.
TEST(RequestTest, BodyBeforeQueryAndIncompleteBodiesGiveNoBodyParameters) {
  const char *kForm = "application/x-www-form-urlencoded";
  const char *kMultipart = "multipart/form-data; boundary=B";
  // The headers with their blank line take 57 bytes, so the case that sends only the first 60
  // stops inside the value, after "/do". Its announced length matches what is sent, so it fails
  // for the lack of a closing delimiter and not as a short body.
  const std::string strPart =
      "--B\r\nContent-Disposition: form-data; name=\"file_path\"\r\n\r\n/docs/multi\r\n--B--\r\n";
  const Request_Case aCases[] = {
      {"body first, then query; first occurrence within each",
       "POST",
       "file_path=/docs/query&act=open&act=save",
       kForm,
       kBodySize,
       "file_path=/docs/body&file_path=/docs/second",
       true,
       true,
       {{"file_path", "/docs/body"}, {"act", "open"}}},
      {"charset parameter on the form type",
       "POST",
       "",
       "Application/X-WWW-Form-Urlencoded; charset=UTF-8",
       "3",
       "a=1",
       true,
       true,
       {{"a", "1"}}},
      {"only CONTENT_LENGTH bytes are used",
       "POST",
       "",
       kForm,
       "3",
       "a=1&b=2",
       true,
       true,
       {{"a", "1"}, {"b", "<absent>"}}},
      {"short body",
       "POST",
       "q=1",
       kForm,
       "100",
       "a=1",
       true,
       false,
       {{"a", "<absent>"}, {"q", "1"}}},
      {"CONTENT_LENGTH missing",
       "POST",
       "q=1",
       kForm,
       nullptr,
       "a=1",
       true,
       false,
       {{"a", "<absent>"}, {"q", "1"}}},
      {"CONTENT_LENGTH negative",
       "POST",
       "q=1",
       kForm,
       "-3",
       "a=1",
       true,
       false,
       {{"a", "<absent>"}, {"q", "1"}}},
      {"CONTENT_LENGTH not a number",
       "POST",
       "q=1",
       kForm,
       "3x",
       "a=1",
       true,
       false,
       {{"a", "<absent>"}, {"q", "1"}}},
      {"CONTENT_LENGTH empty", "POST", "q=1", kForm, "", "a=1", true, false, {{"a", "<absent>"}}},
      {"body over the limit is not read",
       "POST",
       "q=1",
       kForm,
       "268435457",
       "a=1",
       true,
       false,
       {{"a", "<absent>"}, {"q", "1"}}},
      {"empty body", "POST", "q=1", kForm, "0", "", true, true, {{"q", "1"}}},
      {"unknown content type",
       "POST",
       "q=1",
       "text/plain",
       "3",
       "a=1",
       true,
       false,
       {{"a", "<absent>"}, {"q", "1"}}},
      {"multipart body before query",
       "POST",
       "file_path=/docs/query",
       kMultipart,
       kBodySize,
       strPart,
       true,
       true,
       {{"file_path", "/docs/multi"}}},
      {"multipart without closing delimiter",
       "POST",
       "file_path=/docs/query",
       kMultipart,
       "60",
       strPart.substr(0, 60),
       true,
       false,
       {{"file_path", "/docs/query"}}},
      {"GET ignores the body",
       "GET",
       "q=1",
       kForm,
       "3",
       "a=1",
       true,
       true,
       {{"a", "<absent>"}, {"q", "1"}}},
      {"body not asked for",
       "POST",
       "q=1",
       kForm,
       "3",
       "a=1",
       false,
       true,
       {{"a", "<absent>"}, {"q", "1"}}},
      {"no query string", "POST", nullptr, kForm, "3", "a=1", true, true, {{"a", "1"}}},
  };
  for (const Request_Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    const int fdBody = Body_Pipe(tCase.strBody);
    ASSERT_GE(fdBody, 0);
    TEXT_EDITOR::Request_Env oEnv;
    oEnv.pszMethod = tCase.pszMethod;
    oEnv.pszQuery = tCase.pszQuery;
    oEnv.pszContentType = tCase.pszType;
    // Lives outside the conditional below because oEnv keeps only a pointer, which must stay valid
    // until Parse returns.
    const std::string strLength = std::to_string(tCase.strBody.size());
    oEnv.pszContentLength = tCase.pszLength == kBodySize ? strLength.c_str() : tCase.pszLength;
    TEXT_EDITOR::Request oRequest;
    int iRet = oRequest.Parse(oEnv, tCase.bReadBody, fdBody);
    // The descriptor is closed before any lookup, so what Find returns must already be held in
    // memory.
    close(fdBody);
    if (tCase.bOk) {
      EXPECT_EQ(iRet, 0);
    } else {
      EXPECT_LT(iRet, 0);
    }
    for (const auto &oExpected : tCase.vecExpected) {
      EXPECT_EQ(Found(oRequest, oExpected.first), oExpected.second) << oExpected.first;
    }
  }
}

}  // namespace

namespace {

// A body over the limit is refused before a byte of it is read.
TEST(RequestTest, BodyOverTheLimitIsLeftUnread) {
  // The first length is one more than 268435456, the largest allowed. The second is 2^64 + 1,
  // which would wrap to 1 in 64 bits and pass for a tiny body; the third is also far too large for
  // 64 bits.
  for (const char *pszLength : {"268435457", "18446744073709551617", "99999999999999999999999"}) {
    SCOPED_TRACE(pszLength);
    const int fdBody = Body_Pipe("a=1");
    ASSERT_GE(fdBody, 0);
    TEXT_EDITOR::Request_Env oEnv;
    oEnv.pszMethod = "POST";
    oEnv.pszContentType = "application/x-www-form-urlencoded";
    oEnv.pszContentLength = pszLength;
    TEXT_EDITOR::Request oRequest;
    EXPECT_LT(oRequest.Parse(oEnv, true, fdBody), 0);
    // Zero-filled so that the three bytes read below end in a NUL for the string comparison.
    char szLeft[8] = {0};
    // All three bytes are still in the pipe, so Parse took none of them.
    EXPECT_EQ(read(fdBody, szLeft, sizeof(szLeft)), 3);
    EXPECT_STREQ(szLeft, "a=1");
    close(fdBody);
  }
}

// Each source gives its first kMaxParams parameters and no more, in a body
// of either type; the query string keeps its own, and a multipart body is
// still checked for its closing delimiter.
TEST(RequestTest, EachSourceGivesAtMostItsFirstSixtyFourParameters) {
  const size_t kCap = TEXT_EDITOR::kMaxParams;
  std::string strForm;
  std::string strMultipart;
  // Ten parameters more than the cap, so that "act", added after them in two of the cases, lies
  // well beyond it. Each name carries its number, which shows exactly where the cut falls.
  for (size_t i = 0; i < kCap + 10; ++i) {
    strForm += "p" + std::to_string(i) + "=" + std::to_string(i) + "&";
    strMultipart += "--B\r\nContent-Disposition: form-data; name=\"p" + std::to_string(i) +
                    "\"\r\n\r\n" + std::to_string(i) + "\r\n";
  }
  struct Case {
    const char *pszWhat;
    const char *pszType;
    std::string strBody;
    int iResult;
  } aCases[] = {
      {"urlencoded", "application/x-www-form-urlencoded", strForm + "act=save", 0},
      {"multipart", "multipart/form-data; boundary=B",
       strMultipart +
           "--B\r\nContent-Disposition: form-data; name=\"act\"\r\n\r\nsave\r\n--B--\r\n",
       0},
      {"multipart without its end", "multipart/form-data; boundary=B", strMultipart, -1},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    const int fdBody = Body_Pipe(tCase.strBody);
    ASSERT_GE(fdBody, 0);
    const std::string strLength = std::to_string(tCase.strBody.size());
    std::string strQuery;
    // One more than the cap, to find the edge of the query string's own allowance.
    for (size_t i = 0; i < kCap + 1; ++i) strQuery += "q" + std::to_string(i) + "=q&";
    TEXT_EDITOR::Request_Env oEnv;
    oEnv.pszMethod = "POST";
    oEnv.pszContentType = tCase.pszType;
    oEnv.pszContentLength = strLength.c_str();
    oEnv.pszQuery = strQuery.c_str();
    TEXT_EDITOR::Request oRequest;
    const int iResult = oRequest.Parse(oEnv, true, fdBody);
    close(fdBody);
    if (tCase.iResult == 0) {
      EXPECT_EQ(iResult, 0);
      EXPECT_NE(oRequest.Find("p0"), nullptr);
      // The edge from both sides: with a cap of 64, p63 is the last one kept and p64 the first one
      // dropped.
      EXPECT_NE(oRequest.Find(("p" + std::to_string(kCap - 1)).c_str()), nullptr);
      EXPECT_EQ(oRequest.Find(("p" + std::to_string(kCap)).c_str()), nullptr);
    } else {
      EXPECT_LT(iResult, 0);
      // The early parts were complete, yet they are gone as well because the body never closed.
      EXPECT_EQ(oRequest.Find("p0"), nullptr);
    }
    // Absent in every case, whether it lay past the cap or was not sent. Reaching the cap is not
    // an error: the first two cases still return 0.
    EXPECT_EQ(oRequest.Find("act"), nullptr);
    // The query string keeps its full count even when the body has used up its own, so the two
    // caps are counted apart.
    EXPECT_NE(oRequest.Find(("q" + std::to_string(kCap - 1)).c_str()), nullptr);
    EXPECT_EQ(oRequest.Find(("q" + std::to_string(kCap)).c_str()), nullptr);
  }
}

}  // namespace

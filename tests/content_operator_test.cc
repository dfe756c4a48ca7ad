// Tests of the Base64 codec, encoding detection and conversion, and the file
// reader.
#include "text-editor/content_operator.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/base64_reference.h"
#include "tests/iconv_reference.h"
#include "tests/sanitizer.h"
#include "text-editor/detected_charset.h"

// GNU libiconv, the same library the converter uses.
#include <iconv.h>

#include "tests/sanitizer.h"

using std::string;

namespace {

// The reader reaches a file only beneath the folder of the share that holds
// it: the tests' files lie in shares of their own, /tmp and /sys.
class Share_Environment : public testing::Environment {
 public:
  void SetUp() override {
    char szTemplate[] = "/tmp/content_operator_test.conf.XXXXXX";
    const int fdConf = mkstemp(szTemplate);
    ASSERT_GE(fdConf, 0);
    const std::string strConf = "[tmp]\n path = /tmp\n[sys]\n path = /sys\n";
    ASSERT_EQ(write(fdConf, strConf.data(), strConf.size()), static_cast<ssize_t>(strConf.size()));
    ASSERT_EQ(fchmod(fdConf, 0644), 0);
    close(fdConf);
    m_strConf = szTemplate;
    setenv("TEXT_EDITOR_SMB_CONF", m_strConf.c_str(), 1);
  }
  void TearDown() override { unlink(m_strConf.c_str()); }

 private:
  std::string m_strConf;
};

testing::Environment *const g_ptShareEnvironment =
    testing::AddGlobalTestEnvironment(new Share_Environment);

string Hex(const string &strBytes) {
  static const char szDigits[] = "0123456789abcdef";
  string strHex;
  for (unsigned char iByte : strBytes) {
    strHex += szDigits[iByte >> 4];
    strHex += szDigits[iByte & 15];
    strHex += ' ';
  }
  return strHex;
}

// ---------------------------------------------------------------------------
// Base64

enum class Direction { kEncode, kDecode };

struct CodecCase {
  const char *pszName;
  Direction eDirection;
  string strInput;
  string strExpected;
};

const CodecCase kCodecCases[] = {
    {"EncodeEmpty", Direction::kEncode, "", ""},
    {"EncodeOneByte", Direction::kEncode, "f", "Zg=="},
    {"EncodeTwoBytes", Direction::kEncode, "fo", "Zm8="},
    {"EncodeThreeBytes", Direction::kEncode, "foo", "Zm9v"},
    {"EncodeFourBytes", Direction::kEncode, "foob", "Zm9vYg=="},
    {"EncodeFiveBytes", Direction::kEncode, "fooba", "Zm9vYmE="},
    {"EncodeSixBytes", Direction::kEncode, "foobar", "Zm9vYmFy"},
    {"EncodeHighBytesPadded", Direction::kEncode, "\xFF\xFE", "//4="},
    {"EncodeHighBytesFull", Direction::kEncode, "\xFB\xFF\xBF", "+/+/"},
    {"EncodeAllOnes", Direction::kEncode, "\xFF\xFF\xFF\xFF", "/////w=="},
    {"EncodeNul", Direction::kEncode, string("\0", 1), "AA=="},
    {"EncodeNulGroup", Direction::kEncode, string("\0\0\0", 3), "AAAA"},
    {"EncodeInnerNul", Direction::kEncode, string("a\0b", 3), "YQBi"},
    {"EncodeUtf8Text", Direction::kEncode, "gr\xC3\xBC\xC3\x9F", "Z3LDvMOf"},

    {"DecodeFullGroup", Direction::kDecode, "Zm9v", "foo"},
    {"DecodeTwoPads", Direction::kDecode, "Zg==", "f"},
    {"DecodeOnePad", Direction::kDecode, "Zm8=", "fo"},
    {"DecodeTwoGroups", Direction::kDecode, "Zm9vYmFy", "foobar"},
    {"DecodeShortLength", Direction::kDecode, "Zg", ""},
    {"DecodeEmpty", Direction::kDecode, "", ""},
    {"DecodeLengthFive", Direction::kDecode, "Zm9vY", ""},
    {"DecodeTrailingLineFeed", Direction::kDecode, "Zm9v\n", ""},
    {"DecodeAllPads", Direction::kDecode, "====", string("\0", 1)},
    {"DecodePadSecondToLastOnly", Direction::kDecode, "Zg=A", string("\x66\x00", 2)},
    {"DecodeCarryIntoSecondSextet", Direction::kDecode, "A*AA", string("\x04\x00\x00", 3)},
    {"DecodeCarryLiftsSlash", Direction::kDecode, "/*AA", string("\x00\x00\x00", 3)},
    {"DecodeCarryThroughAllOnes", Direction::kDecode, "//*/", string("\x00\x00\x3F", 3)},
    {"DecodeOutsideInFirstPlace", Direction::kDecode, "*AAA", string("\x00\x00\x00", 3)},
    {"DecodeOutsideInLastPlace", Direction::kDecode, "AAA*", string("\x00\x00\x40", 3)},
    // A padding character inside the text counts as 0 and shortens nothing.
    {"DecodeInnerPads", Direction::kDecode, "Zm==Zm9v", string("\x66\x60\x00", 3) + "foo"},
    {"DecodePadsInFirstGroupOnly", Direction::kDecode, "Zg==Zg==", string("\x66\x00\x00\x66", 4)},
    {"DecodePadAtStart", Direction::kDecode, "=m9v", string("\x02\x6F\x6F", 3)},
    {"DecodeMorePadsThanCount", Direction::kDecode, "Zm9v====", string("foo\0", 4)},
    // A line break inside the text is an ordinary character outside the
    // alphabet, not skipped.
    {"DecodeInnerLineFeed", Direction::kDecode, "Zm9v\nZm9", string("foo\x01\x99\xBD", 6)},
    // Bytes of 128 and more count as 64, like "*".
    {"DecodeHighByteFirstPlace", Direction::kDecode, string("\x80") + "AAA",
     string("\x00\x00\x00", 3)},
    {"DecodeHighByteSecondPlace", Direction::kDecode, string("A\x80") + "AA",
     string("\x04\x00\x00", 3)},
    {"DecodeHighByteThirdPlace", Direction::kDecode, string("AA\xFF") + "A",
     string("\x00\x10\x00", 3)},
    {"DecodeHighByteLastPlace", Direction::kDecode, "AAA\xC3", string("\x00\x00\x40", 3)},
    {"DecodeHighByteCarriesThroughOnes", Direction::kDecode, "//\xFF/", string("\x00\x00\x3F", 3)},
    {"DecodeNulCountsAsOutside", Direction::kDecode, string("A\0AA", 4), string("\x04\x00\x00", 3)},
    {"DecodeToNulBytes", Direction::kDecode, "AAAA", string("\0\0\0", 3)},
    {"DecodeNulInsideText", Direction::kDecode, "YQBi", string("a\0b", 3)},
};

// Failures name the case rather than dumping its bytes.
void PrintTo(const CodecCase &oCase, std::ostream *pOut) { *pOut << oCase.pszName; }

class CodecTest : public testing::TestWithParam<CodecCase> {};

// The bytes TXT_Base64_Decode_In_Place leaves at the start of a copy of
// strInput; the copy has no room beyond the characters.
string Decode_In_Place(const string &strInput) {
  std::vector<char> vecCopy(strInput.begin(), strInput.end());
  const size_t cbDecoded = TXT_Base64_Decode_In_Place(vecCopy.data(), vecCopy.size());
  return string(vecCopy.data(), cbDecoded);
}

TEST_P(CodecTest, GivesExactBytes) {
  const CodecCase &oCase = GetParam();
  const string strResult = oCase.eDirection == Direction::kEncode
                               ? TXT_Base64_Encode(oCase.strInput)
                               : TXT_Base64_Decode(oCase.strInput);
  EXPECT_EQ(Hex(strResult), Hex(oCase.strExpected));
  if (oCase.eDirection == Direction::kDecode) {
    // The reference decoder agrees, so the cases also check it.
    EXPECT_EQ(Hex(base64_reference::Decode(oCase.strInput)), Hex(oCase.strExpected));
    EXPECT_EQ(Hex(Decode_In_Place(oCase.strInput)), Hex(oCase.strExpected));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CodecTest, testing::ValuesIn(kCodecCases),
                         [](const testing::TestParamInfo<CodecCase> &oInfo) {
                           return string(oInfo.param.pszName);
                         });

string Random_Bytes(std::mt19937 &oRandom, size_t cbLength) {
  std::uniform_int_distribution<int> oByte(0, 255);
  string strBytes(cbLength, '\0');
  for (char &cByte : strBytes) cByte = static_cast<char>(oByte(oRandom));
  return strBytes;
}

TEST(CodecRoundTrip, RandomBytesOfManyLengths) {
  std::mt19937 oRandom(20240601);
  std::vector<size_t> vLengths;
  for (size_t cbLength = 0; cbLength <= 300; ++cbLength) vLengths.push_back(cbLength);
  for (size_t cbLength : {1023, 1024, 1025, 4096, 65535, 65536, 65537, 1 << 20}) {
    vLengths.push_back(cbLength);
  }
  for (size_t cbLength : vLengths) {
    const string strBytes = Random_Bytes(oRandom, cbLength);
    const string strEncoded = TXT_Base64_Encode(strBytes);
    ASSERT_EQ(strEncoded.size(), (cbLength + 2) / 3 * 4) << "length " << cbLength;
    ASSERT_EQ(strEncoded.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              string::npos)
        << "length " << cbLength;
    ASSERT_TRUE(TXT_Base64_Decode(strEncoded) == strBytes) << "length " << cbLength;
    ASSERT_TRUE(Decode_In_Place(strEncoded) == strBytes) << "length " << cbLength;
  }
}

// Arbitrary text, alphabet and "=" mixed with bytes outside the alphabet,
// decodes exactly as the plain rule says.
TEST(CodecRoundTrip, DecoderMatchesPlainRuleOnArbitraryText) {
  std::mt19937 oRandom(7);
  const string strChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/====*\n -_.";
  std::uniform_int_distribution<size_t> oPick(0, strChars.size() - 1);
  std::uniform_int_distribution<int> oCoin(0, 9);
  for (size_t cbLength = 4; cbLength <= 400; cbLength += 4) {
    for (int iRound = 0; iRound < 8; ++iRound) {
      string strText = Random_Bytes(oRandom, cbLength);
      // Mostly characters that matter to the rule, some raw bytes.
      for (char &cChar : strText) {
        if (oCoin(oRandom) != 0) cChar = strChars[oPick(oRandom)];
      }
      ASSERT_EQ(Hex(TXT_Base64_Decode(strText)), Hex(base64_reference::Decode(strText)))
          << "input " << Hex(strText);
    }
  }
}

// ---------------------------------------------------------------------------
// Conversion

const char kUnchanged[] = "(unchanged)";

struct ConvertCase {
  const char *pszName;
  const char *pszFrom;
  const char *pszTo;
  bool bDiscard;
  string strText;
  int iResult;
  string strOutput;
  string strDetected;
};

const ConvertCase kConvertCases[] = {
    {"EmptyTextUnknownNames", "NO-SUCH-CHARSET", "NOR-THIS-ONE", false, "", 0, "", "UTF-8"},
    {"EmptyTextDetection", nullptr, "UTF-8", false, "", 0, "", "UTF-8"},
    {"EmptyTextFromUtf16", "UTF-16LE", "UTF-16", true, "", 0, "", "UTF-8"},
    {"Utf8ToUtf8", "UTF-8", "UTF-8", false, "caf\xC3\xA9", 0, "caf\xC3\xA9", "UTF-8"},
    // Only the exact word "auto" asks for detection.
    {"UpperCaseAutoGoesToIconv", "AUTO", "UTF-8", false, "hello", kResultNoConversion, kUnchanged,
     "AUTO"},
    {"FromUtf16LeReportedAsUtf16", "UTF-16LE", "UTF-8", false, string("h\0i\0", 4), 0, "hi",
     "UTF-16"},
    {"FromUtf16BeReportedAsUtf16", "UTF-16BE", "UTF-8", false, string("\0h\0\xE9", 4), 0,
     "h\xC3\xA9", "UTF-16"},
    {"FromUtf16WithMark", "UTF-16", "UTF-8", false, string("\xFF\xFEh\0", 4), 0, "h", "UTF-16"},
    {"ToUtf16IsBigEndianWithoutMark", "UTF-8", "UTF-16", false, "hi\xC3\xA9", 0,
     string("\0h\0i\0\xE9", 6), "UTF-8"},
    {"ToUtf16Le", "UTF-8", "UTF-16LE", false, "hi", 0, string("h\0i\0", 4), "UTF-8"},
    {"UnknownSource", "NO-SUCH-CHARSET", "UTF-8", false, "abc", kResultNoConversion, kUnchanged,
     "NO-SUCH-CHARSET"},
    {"UnknownTarget", "UTF-8", "NO-SUCH-CHARSET", true, "abc", kResultNoConversion, kUnchanged,
     "UTF-8"},
    // A byte-order mark and four bytes per character: more than four bytes
    // per input byte, which the output room leaves space for.
    {"ToUtf32WithMark", "UTF-8", "UTF-32", false, "abc", 0,
     string("\0\0\xFE\xFF\0\0\0a\0\0\0b\0\0\0c", 16), "UTF-8"},
    {"FourBytesPerInputByte", "UTF-8", "UTF-32BE", false, "ab", 0, string("\0\0\0a\0\0\0b", 8),
     "UTF-8"},
    // Stateful encodings end in their initial state: the last character is
    // written whole and the shift back follows it.
    {"ToUtf7EndsInInitialState", "UTF-8", "UTF-7", false, "caf\xC3\xA9", 0, "caf+AOk-", "UTF-8"},
    {"ToIso2022JpShiftsBackToAscii", "UTF-8", "ISO-2022-JP", false,
     "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 0, "\x1B$BF|K\\8l\x1B(B", "UTF-8"},
    {"ToIso2022KrShiftsIn", "UTF-8", "ISO-2022-KR", false, "\xED\x95\x9C\xEA\xB5\xAD", 0,
     "\x1B$)C\x0EGQ19\x0F", "UTF-8"},
    {"FromUtf7", "UTF-7", "UTF-8", true, "caf+AOk-", 0, "caf\xC3\xA9", "UTF-7"},
    {"TrailingPartialSequenceSkipped", "UTF-8", "UTF-16LE", true, "ab\xE3\x81", 0,
     string("a\0b\0", 4), "UTF-8"},
    {"TrailingPartialSequenceRefused", "UTF-8", "UTF-16LE", false, "ab\xE3\x81", -EINVAL, "",
     "UTF-8"},
    {"UnconvertibleRefused", "UTF-8", "ISO-8859-1", false, string("a\xE2\x82\xAC") + "b", -EILSEQ,
     "", "UTF-8"},
    {"InvalidInputRefused", "UTF-8", "UTF-16BE", false, string("a\xFF") + "b", -EILSEQ, "",
     "UTF-8"},
    {"UnconvertibleDropped", "UTF-8", "ISO-8859-1", true, string("a\xE2\x82\xAC") + "b\xC3\xA9", 0,
     "ab\xE9", "UTF-8"},
    {"InvalidInputDropped", "UTF-8", "ISO-8859-1", true, string("a\xFF") + "b", 0, "ab", "UTF-8"},
    {"NulBytesKept", "UTF-8", "UTF-16BE", false, string("a\0b", 3), 0, string("\0a\0\0\0b", 6),
     "UTF-8"},
    // Past the BMP: a surrogate pair in the byte order asked for, after an
    // ASCII run long enough to be copied in blocks.
    {"BeyondBmpToUtf16Le", "UTF-8", "UTF-16LE", false, "0123456789abcdefg\xF0\x9F\x98\x80", 0,
     string("0\0001\0002\0003\0004\0005\0006\0007\0008\0009\000a\0b\0c\0d\0e\0f\0g\0", 34) +
         string("\x3D\xD8\x00\xDE", 4),
     "UTF-8"},
    {"BeyondBmpToUtf16Be", "UTF-8", "UTF-16BE", false, "\xE2\x82\xAC\xF0\x9F\x98\x80", 0,
     string("\x20\xAC\xD8\x3D\xDE\x00", 6), "UTF-8"},
    // An encoded surrogate is no character: refused, or dropped with force.
    {"SurrogateToUtf16Refused", "UTF-8", "UTF-16LE", false, "a\xED\xA0\x80", -EILSEQ, "", "UTF-8"},
    {"SurrogateToUtf16Dropped", "UTF-8", "UTF-16BE", true, "a\xED\xA0\x80", 0, string("\0a", 2),
     "UTF-8"},
};

void PrintTo(const ConvertCase &oCase, std::ostream *pOut) { *pOut << oCase.pszName; }

class ConvertTest : public testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertTest, GivesResultAndOutputs) {
  const ConvertCase &oCase = GetParam();
  string strOutput = kUnchanged;
  string strDetected = kUnchanged;
  const int iResult = Convert_Content(oCase.pszFrom, oCase.pszTo, oCase.bDiscard, oCase.strText,
                                      strOutput, strDetected);
  EXPECT_EQ(iResult, oCase.iResult);
  EXPECT_EQ(Hex(strOutput), Hex(oCase.strOutput));
  EXPECT_EQ(strDetected, oCase.strDetected);
}

// The same conversions on bytes in place: the same result, bytes and
// reported name, and after a failure the text as it was.
TEST_P(ConvertTest, InPlaceGivesTheSameResultAndKeepsTheTextOnFailure) {
  const ConvertCase &oCase = GetParam();
  std::vector<char> vecText(oCase.strText.begin(), oCase.strText.end());
  vecText.push_back('\0');
  Converted_Bytes oOut;
  string strDetected = kUnchanged;
  const int iResult =
      Convert_Content_In_Place(oCase.pszFrom, oCase.pszTo, oCase.bDiscard, vecText.data(),
                               oCase.strText.size(), oOut, strDetected);
  EXPECT_EQ(iResult, oCase.iResult);
  EXPECT_EQ(strDetected, oCase.strDetected);
  if (iResult == 0) {
    EXPECT_EQ(Hex(string(oOut.pData, oOut.cbData)), Hex(oCase.strOutput));
  } else {
    EXPECT_EQ(Hex(string(vecText.data(), oCase.strText.size())), Hex(oCase.strText));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertTest, testing::ValuesIn(kConvertCases),
                         [](const testing::TestParamInfo<ConvertCase> &oInfo) {
                           return string(oInfo.param.pszName);
                         });

// A conversion whose output is never longer than its input is made where
// the text lies, so a save of UTF-8 or ISO-8859-1 needs no second buffer;
// any other has output of its own.
TEST(ConvertInPlaceTest, OutputIsTheTextItselfOnlyWhereItCannotGrow) {
  // Target, discard mode, text, whether the output is the text itself.
  const std::tuple<const char *, bool, const char *, bool> aCases[] = {
      {"UTF-8", false, "plain caf\xC3\xA9 text", true},
      {"ISO-8859-1", false, "plain caf\xC3\xA9 text", true},
      {"UTF-16LE", false, "plain text", false},
      {"Shift_JIS", false, "plain text", false},
      // Not well-formed, or beyond ISO-8859-1: libiconv decides, into memory
      // of its own.
      {"UTF-8", true, "caf\xFF", false},
      {"ISO-8859-1", true, "caf\xE2\x82\xAC", false},
  };
  for (const auto &[pszTo, bDiscard, pszText, bInPlace] : aCases) {
    SCOPED_TRACE(string(pszTo) + " " + Hex(pszText));
    string strText = pszText;
    Converted_Bytes oOut;
    string strDetected;
    ASSERT_EQ(Convert_Content_In_Place("UTF-8", pszTo, bDiscard, &strText[0], strText.size(), oOut,
                                       strDetected),
              0);
    EXPECT_EQ(oOut.pData == strText.data(), bInPlace);
    string strWhole;
    string strIgnored;
    ASSERT_EQ(Convert_Content("UTF-8", pszTo, bDiscard, pszText, strWhole, strIgnored), 0);
    EXPECT_EQ(Hex(string(oOut.pData, oOut.cbData)), Hex(strWhole));
  }
}

// The output room of four bytes per input byte is reserved, not touched:
// converting 10 MiB costs about the input's copy, the part of the room that
// is written and the result (3 x 10 MiB), not the 40 MiB of the room
// besides. Measured in a child process, whose peak starts where the fork
// left it.
TEST(ConvertMemoryTest, UnwrittenOutputRoomStaysUnmapped) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "the address sanitizer's allocator maps memory its own way";
  const pid_t idChild = fork();
  ASSERT_GE(idChild, 0);
  if (idChild == 0) {
    const string strText(static_cast<size_t>(kMaxFileSize), 'a');
    struct rusage tBefore;
    getrusage(RUSAGE_SELF, &tBefore);
    string strOutput;
    string strDetected;
    const int iResult = Convert_Content("UTF-8", "UTF-8", false, strText, strOutput, strDetected);
    struct rusage tAfter;
    getrusage(RUSAGE_SELF, &tAfter);
    const long cbGrowthKiB = tAfter.ru_maxrss - tBefore.ru_maxrss;
    if (iResult != 0 || strOutput != strText) _exit(101);
    if (cbGrowthKiB >= 45 * 1024) {
      fprintf(stderr, "peak grew by %ld KiB\n", cbGrowthKiB);
      _exit(102);
    }
    _exit(0);
  }
  int iStatus = 0;
  ASSERT_EQ(waitpid(idChild, &iStatus, 0), idChild);
  ASSERT_TRUE(WIFEXITED(iStatus));
  EXPECT_EQ(WEXITSTATUS(iStatus), 0) << "101: conversion failed; 102: peak grew by 45 MiB or more";
}

// ------------------------------------------------------------------ open text

// What Write_Base64 writes, through a memory stream.
string Open_Text_Base64(const Open_Text &oText) {
  char *pszBuffer = nullptr;
  size_t cbBuffer = 0;
  FILE *pfOut = open_memstream(&pszBuffer, &cbBuffer);
  EXPECT_NE(pfOut, nullptr);
  if (pfOut == nullptr) return string();
  EXPECT_TRUE(oText.Write_Base64(pfOut));
  fclose(pfOut);
  string strOut(pszBuffer, cbBuffer);
  free(pszBuffer);
  return strOut;
}

bool Fill_Buffer(const string &strBytes, Byte_Buffer &oBuffer) {
  if (!oBuffer.Allocate(strBytes.size())) return false;
  memcpy(oBuffer.pData, strBytes.data(), strBytes.size());
  oBuffer.cbData = strBytes.size();
  return true;
}

// ISO-8859-1 text of cbSize bytes with a high byte on each side of every
// 16 KiB piece boundary and every few bytes between.
string Latin1_Across_Pieces(size_t cbSize) {
  string strText(cbSize, 'a');
  for (size_t i = 0; i < cbSize; ++i) {
    if (i % 7 == 3 || i % 16384 == 0 || i % 16384 == 16383) strText[i] = '\xe9';
  }
  return strText;
}

struct OpenTextCase {
  const char *pszName;
  const char *pszEncoding;
  string strFile;
};

class OpenTextTest : public testing::TestWithParam<OpenTextCase> {};

// The piecewise road gives what converting the whole text and encoding it
// at once gives: the result, the reported encoding and every character.
TEST_P(OpenTextTest, GivesTheBase64OfTheWholeText) {
  const OpenTextCase &tCase = GetParam();
  string strWhole, strWholeEncoding;
  const int iWhole =
      Convert_Content(tCase.pszEncoding, "UTF-8", true, tCase.strFile, strWhole, strWholeEncoding);
  Byte_Buffer oFile;
  ASSERT_TRUE(Fill_Buffer(tCase.strFile, oFile));
  Open_Text oText;
  string strEncoding;
  ASSERT_EQ(oText.Prepare(tCase.pszEncoding, oFile, strEncoding), iWhole);
  if (iWhole < 0) return;
  EXPECT_EQ(strEncoding, strWholeEncoding);
  const string strBase64 = Open_Text_Base64(oText);
  EXPECT_TRUE(strBase64 == TXT_Base64_Encode(strWhole))
      << strBase64.size() << " characters, expected " << TXT_Base64_Encode(strWhole).size();
}

string Utf8_Text(size_t cbAbout) {
  string strText;
  while (strText.size() < cbAbout)
    strText += "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 ";
  return strText;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenTextTest,
    testing::Values(
        OpenTextCase{"Empty", "auto", ""}, OpenTextCase{"OneLatin1Byte", "ISO-8859-1", "\xe9"},
        OpenTextCase{"Latin1Pieces", "ISO-8859-1", Latin1_Across_Pieces(3 * 16384)},
        OpenTextCase{"Latin1PiecesPlusOne", "ISO-8859-1", Latin1_Across_Pieces(3 * 16384 + 1)},
        OpenTextCase{"Latin1PiecesPlusTwo", "ISO-8859-1", Latin1_Across_Pieces(3 * 16384 + 2)},
        OpenTextCase{"Latin1Detected", "auto",
                     "Le caf\xe9 est tr\xe8s bon, la cr\xe8me br\xfbl\xe9\x65 aussi.\n"},
        OpenTextCase{"Utf8Large", "UTF-8", Utf8_Text(200000)},
        OpenTextCase{"Utf8Detected", nullptr, Utf8_Text(5000)},
        OpenTextCase{"Utf8Invalid", "UTF-8", Utf8_Text(70000) + "\xc3\x28" + Utf8_Text(100)},
        OpenTextCase{"ShiftJis", "Shift_JIS", "\x93\xfa\x96\x7b\x8c\xea\n"},
        OpenTextCase{"Utf16Le", "UTF-16LE", string("h\0i\0\x3d\xd8\x00\xde", 8)},
        OpenTextCase{"UnknownEncoding", "no-such-charset", "text"}),
    [](const testing::TestParamInfo<OpenTextCase> &oInfo) { return string(oInfo.param.pszName); });

// An ISO-8859-1 or UTF-8 file is opened in little more than its own bytes:
// no full-size copy of the text or of its Base64 is made. Measured in a
// child process, as above.
TEST(OpenTextMemoryTest, FileBytesAreTheOnlyFullSizeBuffer) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "the address sanitizer's allocator maps memory its own way";
  for (const char *pszEncoding : {"ISO-8859-1", "UTF-8"}) {
    SCOPED_TRACE(pszEncoding);
    const pid_t idChild = fork();
    ASSERT_GE(idChild, 0);
    if (idChild == 0) {
      const bool bLatin1 = strcmp(pszEncoding, "ISO-8859-1") == 0;
      const string strFile =
          bLatin1 ? Latin1_Across_Pieces(static_cast<size_t>(kMaxFileSize)) : Utf8_Text(10000000);
      Byte_Buffer oFile;
      if (!Fill_Buffer(strFile, oFile)) _exit(100);
      FILE *pfNull = fopen("/dev/null", "w");
      if (pfNull == nullptr) _exit(100);
      struct rusage tBefore;
      getrusage(RUSAGE_SELF, &tBefore);
      Open_Text oText;
      string strEncoding;
      if (oText.Prepare(pszEncoding, oFile, strEncoding) != 0) _exit(101);
      if (!oText.Write_Base64(pfNull)) _exit(101);
      struct rusage tAfter;
      getrusage(RUSAGE_SELF, &tAfter);
      const long cbGrowthKiB = tAfter.ru_maxrss - tBefore.ru_maxrss;
      if (cbGrowthKiB >= 2 * 1024) {
        fprintf(stderr, "peak grew by %ld KiB\n", cbGrowthKiB);
        _exit(102);
      }
      _exit(0);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(idChild, &iStatus, 0), idChild);
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0) << "101: open failed; 102: peak grew by 2 MiB or more";
  }
}

// Each routine meets a failed allocation with its failure result instead of
// an exception: the converter and the reader with -12, the codec with empty
// text. The child process caps its address space just above what it uses.
TEST(OutOfMemoryTest, AllocationFailureIsAResult) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer needs an uncapped address space";
  char szFile[] = "/tmp/content_operator_oom.XXXXXX";
  const int idFile = mkstemp(szFile);
  ASSERT_GE(idFile, 0);
  const string strFileText(8 << 20, 'x');
  ASSERT_EQ(write(idFile, strFileText.data(), strFileText.size()),
            static_cast<ssize_t>(strFileText.size()));
  close(idFile);

  const pid_t idChild = fork();
  ASSERT_GE(idChild, 0);
  if (idChild == 0) {
    string strText(static_cast<size_t>(kMaxFileSize), 'a');
    const string strBase64(8 << 20, 'A');
    long nPages = 0;
    FILE *pfStatm = fopen("/proc/self/statm", "r");
    if (pfStatm == nullptr || fscanf(pfStatm, "%ld", &nPages) != 1) _exit(100);
    fclose(pfStatm);
    const rlim_t cbCap = static_cast<rlim_t>(nPages) * sysconf(_SC_PAGESIZE) + (4 << 20);
    const struct rlimit tCap = {cbCap, cbCap};
    if (setrlimit(RLIMIT_AS, &tCap) != 0) _exit(100);

    int iFailures = 0;
    string strContent = "kept";
    if (Read_Content(szFile, strContent) != -ENOMEM || strContent != "kept") iFailures |= 2;
    if (!TXT_Base64_Encode(strFileText).empty()) iFailures |= 4;
    if (!TXT_Base64_Decode(strBase64).empty()) iFailures |= 8;
    // Last, as the moved text is freed on return: it is moved in, so only
    // the output room has to be found (UTF-16 needs room for twice the
    // text; UTF-8 as it is needs none).
    string strOutput = "kept";
    string strDetected;
    if (Convert_Content("UTF-8", "UTF-16", false, std::move(strText), strOutput, strDetected) !=
        -ENOMEM) {
      iFailures |= 1;
    }
    _exit(iFailures);
  }
  int iStatus = 0;
  ASSERT_EQ(waitpid(idChild, &iStatus, 0), idChild);
  unlink(szFile);
  ASSERT_TRUE(WIFEXITED(iStatus)) << "the child died of signal " << WTERMSIG(iStatus);
  EXPECT_EQ(WEXITSTATUS(iStatus), 0)
      << "bits: 1 converter, 2 reader, 4 encoder, 8 decoder; 100: no cap";
}

// ---------------------------------------------------------------------------
// Detection

// Converts with libiconv directly; fails the test when it cannot.
string Iconv_Bytes(const char *pszFrom, const char *pszTo, const string &strText) {
  iconv_t cd = iconv_open(pszTo, pszFrom);
  if (cd == reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1))) {
    ADD_FAILURE() << "libiconv cannot convert " << pszFrom << " to " << pszTo;
    return string();
  }
  string strOut(strText.size() * 4 + 16, '\0');
  const char *pszIn = strText.data();
  size_t cbIn = strText.size();
  char *pszOut = &strOut[0];
  size_t cbOut = strOut.size();
  if (iconv(cd, &pszIn, &cbIn, &pszOut, &cbOut) == static_cast<size_t>(-1)) {
    ADD_FAILURE() << "libiconv failed on " << pszFrom << " to " << pszTo << ": errno " << errno;
  }
  iconv_close(cd);
  strOut.resize(strOut.size() - cbOut);
  return strOut;
}

// ICU's own answer for the first min(length, 1023) bytes, "" for none.
string Icu_Charset(const string &strText) {
  const size_t cbSample = strText.size() < 1023 ? strText.size() : 1023;
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector *csd = ucsdet_open(&status);
  EXPECT_TRUE(U_SUCCESS(status));
  string strName;
  ucsdet_setText(csd, strText.data(), static_cast<int32_t>(cbSample), &status);
  const UCharsetMatch *match = ucsdet_detect(csd, &status);
  if (U_SUCCESS(status) && match != nullptr) {
    const char *pszName = ucsdet_getName(match, &status);
    if (pszName != nullptr) strName = pszName;
  }
  ucsdet_close(csd);
  return strName;
}

// The name the converter reports for ICU's answer: the libiconv name of the
// same bytes, one name for both UTF-16 byte orders, UTF-8 for no answer.
string Reported_Name(const string &strIcuName) {
  if (strIcuName.empty()) return "UTF-8";
  if (strIcuName == "UTF-16LE" || strIcuName == "UTF-16BE") return "UTF-16";
  if (strIcuName == "ISO-8859-8-I") return "ISO-8859-8";
  return strIcuName;
}

string Repeat(const string &strText, int nTimes) {
  string strAll;
  for (int i = 0; i < nTimes; ++i) strAll += strText;
  return strAll;
}

const char kJapanese[] =
    "\xe5\x90\xbe\xe8\xbc\xa9\xe3\x81\xaf\xe7\x8c\xab\xe3\x81\xa7\xe3\x81\x82\xe3\x82\x8b\xe3\x80"
    "\x82\xe5\x90\x8d\xe5\x89\x8d\xe3\x81\xaf\xe3\x81\xbe\xe3\x81\xa0\xe7\x84\xa1\xe3\x81\x84\xe3"
    "\x80\x82\xe3\x81\xa9\xe3\x81\x93\xe3\x81\xa7\xe7\x94\x9f\xe3\x82\x8c\xe3\x81\x9f\xe3\x81\x8b"
    "\xe3\x81\xa8\xe3\x82\x93\xe3\x81\xa8\xe8\xa6\x8b\xe5\xbd\x93\xe3\x81\x8c\xe3\x81\xa4\xe3\x81"
    "\x8b\xe3\x81\xac\xe3\x80\x82\xe4\xbd\x95\xe3\x81\xa7\xe3\x82\x82\xe8\x96\x84\xe6\x9a\x97\xe3"
    "\x81\x84\xe3\x81\x98\xe3\x82\x81\xe3\x81\x98\xe3\x82\x81\xe3\x81\x97\xe3\x81\x9f\xe6\x89\x80"
    "\xe3\x81\xa7\xe6\xb3\xa3\xe3\x81\x84\xe3\x81\xa6\xe3\x81\x84\xe3\x81\x9f\xe4\xba\x8b\xe3\x81"
    "\xa0\xe3\x81\x91\xe3\x81\xaf\xe8\xa8\x98\xe6\x86\xb6\xe3\x81\x97\xe3\x81\xa6\xe3\x81\x84\xe3"
    "\x82\x8b\xe3\x80\x82\n";
const char kKorean[] =
    "\xeb\xaa\xa8\xeb\x93\xa0 \xec\x9d\xb8\xea\xb0\x84\xec\x9d\x80 \xed\x83\x9c\xec\x96\xb4\xeb"
    "\x82\xa0 \xeb\x95\x8c\xeb\xb6\x80\xed\x84\xb0 \xec\x9e\x90\xec\x9c\xa0\xeb\xa1\x9c\xec\x9a"
    "\xb0\xeb\xa9\xb0 \xea\xb7\xb8 \xec\xa1\xb4\xec\x97\x84\xea\xb3\xbc \xea\xb6\x8c\xeb\xa6\xac"
    "\xec\x97\x90 \xec\x9e\x88\xec\x96\xb4 \xeb\x8f\x99\xeb\x93\xb1\xed\x95\x98\xeb\x8b\xa4. "
    "\xec\x9d\xb8\xea\xb0\x84\xec\x9d\x80 \xec\xb2\x9c\xeb\xb6\x80\xec\xa0\x81\xec\x9c\xbc\xeb"
    "\xa1\x9c \xec\x9d\xb4\xec\x84\xb1\xea\xb3\xbc \xec\x96\x91\xec\x8b\xac\xec\x9d\x84 \xeb\xb6"
    "\x80\xec\x97\xac\xeb\xb0\x9b\xec\x95\x98\xec\x9c\xbc\xeb\xa9\xb0 \xec\x84\x9c\xeb\xa1\x9c "
    "\xed\x98\x95\xec\xa0\x9c\xec\x95\xa0\xec\x9d\x98 \xec\xa0\x95\xec\x8b\xa0\xec\x9c\xbc\xeb"
    "\xa1\x9c \xed\x96\x89\xeb\x8f\x99\xed\x95\x98\xec\x97\xac\xec\x95\xbc \xed\x95\x9c\xeb\x8b"
    "\xa4.\n";
const char kChinese[] =
    "\xe4\xba\xba\xe4\xba\xba\xe7\x94\x9f\xe8\x80\x8c\xe8\x87\xaa\xe7\x94\xb1\xef\xbc\x8c\xe5\x9c"
    "\xa8\xe5\xb0\x8a\xe4\xb8\xa5\xe5\x92\x8c\xe6\x9d\x83\xe5\x88\xa9\xe4\xb8\x8a\xe4\xb8\x80\xe5"
    "\xbe\x8b\xe5\xb9\xb3\xe7\xad\x89\xe3\x80\x82\xe4\xbb\x96\xe4\xbb\xac\xe8\xb5\x8b\xe6\x9c\x89"
    "\xe7\x90\x86\xe6\x80\xa7\xe5\x92\x8c\xe8\x89\xaf\xe5\xbf\x83\xef\xbc\x8c\xe5\xb9\xb6\xe5\xba"
    "\x94\xe4\xbb\xa5\xe5\x85\x84\xe5\xbc\x9f\xe5\x85\xb3\xe7\xb3\xbb\xe7\x9a\x84\xe7\xb2\xbe\xe7"
    "\xa5\x9e\xe7\x9b\xb8\xe5\xaf\xb9\xe5\xbe\x85\xe3\x80\x82\n";
const char kHebrew[] =
    "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D. "
    "\xD7\x96\xD7\x94\xD7\x95 \xD7\x98\xD7\xA7\xD7\xA1\xD7\x98 "
    "\xD7\x91\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA "
    "\xD7\xA9\xD7\xA0\xD7\x9B\xD7\xAA\xD7\x91 \xD7\x9B\xD7\x93\xD7\x99 "
    "\xD7\x9C\xD7\x91\xD7\x93\xD7\x95\xD7\xA7 \xD7\x90\xD7\xAA "
    "\xD7\x96\xD7\x99\xD7\x94\xD7\x95\xD7\x99 \xD7\x94\xD7\xA7\xD7\x99\xD7\x93"
    "\xD7\x95\xD7\x93. \xD7\x94\xD7\xA1\xD7\xA4\xD7\xA8 \xD7\xA0\xD7\x9E\xD7\xA6"
    "\xD7\x90 \xD7\xA2\xD7\x9C \xD7\x94\xD7\xA9\xD7\x95\xD7\x9C\xD7\x97\xD7\x9F "
    "\xD7\x95\xD7\x94\xD7\x99\xD7\x9C\xD7\x93\xD7\x99\xD7\x9D "
    "\xD7\x9E\xD7\xA9\xD7\x97\xD7\xA7\xD7\x99\xD7\x9D \xD7\x91\xD7\x97\xD7\xA6"
    "\xD7\xA8.\n";
const char kRussian[] =
    "\xd0\x92\xd1\x81\xd0\xb5 \xd0\xbb\xd1\x8e\xd0\xb4\xd0\xb8 \xd1\x80\xd0\xbe\xd0\xb6\xd0\xb4"
    "\xd0\xb0\xd1\x8e\xd1\x82\xd1\x81\xd1\x8f \xd1\x81\xd0\xb2\xd0\xbe\xd0\xb1\xd0\xbe\xd0\xb4\xd0"
    "\xbd\xd1\x8b\xd0\xbc\xd0\xb8 \xd0\xb8 "
    "\xd1\x80\xd0\xb0\xd0\xb2\xd0\xbd\xd1\x8b\xd0\xbc\xd0\xb8 "
    "\xd0\xb2 \xd1\x81\xd0\xb2\xd0\xbe\xd0\xb5\xd0\xbc \xd0\xb4\xd0\xbe\xd1\x81\xd1\x82\xd0\xbe\xd0"
    "\xb8\xd0\xbd\xd1\x81\xd1\x82\xd0\xb2\xd0\xb5 \xd0\xb8 \xd0\xbf\xd1\x80\xd0\xb0\xd0\xb2\xd0\xb0"
    "\xd1\x85. \xd0\x9e\xd0\xbd\xd0\xb8 \xd0\xbd\xd0\xb0\xd0\xb4\xd0\xb5\xd0\xbb\xd0\xb5\xd0\xbd"
    "\xd1\x8b \xd1\x80\xd0\xb0\xd0\xb7\xd1\x83\xd0\xbc\xd0\xbe\xd0\xbc \xd0\xb8 \xd1\x81\xd0\xbe"
    "\xd0\xb2\xd0\xb5\xd1\x81\xd1\x82\xd1\x8c\xd1\x8e \xd0\xb8 \xd0\xb4\xd0\xbe\xd0\xbb\xd0\xb6"
    "\xd0\xbd\xd1\x8b \xd0\xbf\xd0\xbe\xd1\x81\xd1\x82\xd1\x83\xd0\xbf\xd0\xb0\xd1\x82\xd1\x8c "
    "\xd0\xb2 \xd0\xbe\xd1\x82\xd0\xbd\xd0\xbe\xd1\x88\xd0\xb5\xd0\xbd\xd0\xb8\xd0\xb8 \xd0\xb4"
    "\xd1\x80\xd1\x83\xd0\xb3 \xd0\xb4\xd1\x80\xd1\x83\xd0\xb3\xd0\xb0 \xd0\xb2 \xd0\xb4\xd1\x83"
    "\xd1\x85\xd0\xb5 \xd0\xb1\xd1\x80\xd0\xb0\xd1\x82\xd1\x81\xd1\x82\xd0\xb2\xd0\xb0.\n";
const char kFrench[] =
    "Tous les \xc3\xaatres humains naissent libres et \xc3\xa9gaux en dignit\xc3\xa9 et en droits. "
    "Ils sont dou\xc3\xa9s de raison et de conscience et doivent agir les uns envers les autres "
    "dans un esprit de fraternit\xc3\xa9. \xc3\x80 c\xc3\xb4t\xc3\xa9 de la for\xc3\xaat, "
    "l'\xc3\xa9t\xc3\xa9 fut tr\xc3\xa8s agr\xc3\xa9"
    "able.\n";
const char kByteOrderMark[] = "\xef\xbb\xbf";

struct DetectCase {
  const char *pszName;
  const char *pszIconvName;  // how the test makes the bytes from UTF-8
  string strOriginal;        // UTF-8, a leading byte-order mark included
  const char *pszCharset;    // what ICU is expected to find
};

const DetectCase kDetectCases[] = {
    {"Utf8", "UTF-8", Repeat(string(kJapanese) + kFrench, 2), "UTF-8"},
    {"Utf8WithMark", "UTF-8", string(kByteOrderMark) + kRussian, "UTF-8"},
    {"Utf16LeWithMark", "UTF-16LE", string(kByteOrderMark) + kKorean, "UTF-16LE"},
    {"Utf16BeWithMark", "UTF-16BE", string(kByteOrderMark) + kChinese, "UTF-16BE"},
    {"ShiftJis", "SHIFT_JIS", Repeat(kJapanese, 3), "Shift_JIS"},
    {"EucKr", "EUC-KR", Repeat(kKorean, 3), "EUC-KR"},
    {"Gb18030", "GB18030", Repeat(kChinese, 4), "GB18030"},
    {"Windows1251", "WINDOWS-1251", Repeat(kRussian, 3), "windows-1251"},
    {"Latin1", "ISO-8859-1", Repeat(kFrench, 3), "ISO-8859-1"},
    // Hebrew in logical order: ICU's own name is not libiconv's.
    {"HebrewLogical", "ISO-8859-8", Repeat(kHebrew, 2), "ISO-8859-8-I"},
};

void PrintTo(const DetectCase &oCase, std::ostream *pOut) { *pOut << oCase.pszName; }

class DetectTest : public testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, ReportsIcuAnswerAndGivesOriginalText) {
  const DetectCase &oCase = GetParam();
  const string strBytes = Iconv_Bytes("UTF-8", oCase.pszIconvName, oCase.strOriginal);
  const string strIcu = Icu_Charset(strBytes);
  EXPECT_EQ(strIcu, oCase.pszCharset) << "the test text does not show its encoding to ICU";

  for (const char *pszFrom : {static_cast<const char *>(nullptr), "", "auto"}) {
    string strOutput;
    string strDetected;
    EXPECT_EQ(Convert_Content(pszFrom, "UTF-8", true, strBytes, strOutput, strDetected), 0);
    EXPECT_EQ(strDetected, Reported_Name(strIcu));
    EXPECT_TRUE(strOutput == oCase.strOriginal) << Hex(strOutput.substr(0, 64));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectTest, testing::ValuesIn(kDetectCases),
                         [](const testing::TestParamInfo<DetectCase> &oInfo) {
                           return string(oInfo.param.pszName);
                         });

// Texts longer than the pieces the fast roads convert in (16 KiB), with
// ASCII runs and characters of every length falling on the pieces' edges,
// give libiconv's bytes.
TEST(ConvertTest, LongTextsGiveLibiconvBytes) {
  string strText;
  for (int i = 0; strText.size() < 70000; ++i) {
    strText += string(static_cast<size_t>(i % 37), 'a');
    // The yen sign and the overline: Shift_JIS's bytes 0x5C and 0x7E.
    strText += i % 3 == 0 ? "\xC2\xA5\xE2\x80\xBE" : "";
    strText += kJapanese;
  }
  for (const char *pszTo : {"Shift_JIS", "UTF-16LE", "UTF-16BE"}) {
    SCOPED_TRACE(pszTo);
    string strOutput;
    string strDetected;
    ASSERT_EQ(Convert_Content("UTF-8", pszTo, false, strText, strOutput, strDetected), 0);
    EXPECT_TRUE(strOutput == Iconv_Bytes("UTF-8", pszTo, strText)) << strOutput.size() << " bytes";
  }
}

// The detector's early answer against ICU itself: a sample gets one exactly
// when ICU's best match is a Unicode recogniser at 100, and it is that
// match; one full run of the detector (Detect_Charset) names the same best
// match as ICU, whose other matches are its candidates.
struct EarlyCase {
  const char *pszName;
  string strSample;
  const char *pszEarly;  // null: ICU's other recognisers decide
};

const EarlyCase kEarlyCases[] = {
    {"Utf8FourSequences", "a\xC3\xA9 b\xC3\xA9 c\xC3\xA9 d\xC3\xA9", "UTF-8"},
    {"Utf8ThreeSequencesIs80", "a\xC3\xA9 b\xC3\xA9 c\xC3\xA9 d", nullptr},
    {"Utf8MarkAlone", "\xEF\xBB\xBFplain", "UTF-8"},
    // ICU counts sequences by their bytes alone: an overlong form is valid.
    {"Utf8OverlongCounted", "\xC0\x80\xC0\x80\xC0\x80\xC0\x80", "UTF-8"},
    {"Utf8OneInvalidByte", Repeat("\xC3\xA9", 10) + "\xFF", nullptr},
    {"Utf8CutAtTheEnd", Repeat("\xC3\xA9", 4) + "\xE3\x81", "UTF-8"},
    {"PlainAscii", Repeat("plain text ", 20), nullptr},
    {"Utf16BeMark", string("\xFE\xFF\0a", 4), "UTF-16BE"},
    {"Utf16LeMark",
     string("\xFF\xFE"
            "a\0",
            4),
     "UTF-16LE"},
    {"Utf32LeMarkIsNotUtf16Le", string("\xFF\xFE\0\0a\0\0\0", 8), "UTF-32LE"},
    {"Utf16LeWithoutMark", string("h\0e\0l\0l\0o\0 \0w\0o\0r\0l\0d\0", 22), "UTF-16LE"},
    {"Utf16BeWithoutMark", string("\0h\0e\0l\0l\0o\0 \0w\0o\0r\0l\0d", 22), "UTF-16BE"},
    {"Utf32BeWithoutMark", string("\0\0\0h\0\0\0e\0\0\0l\0\0\0l\0\0\0o", 20), "UTF-32BE"},
    {"Latin1",
     "caf\xE9 cr\xE8me br\xFBl\xE9"
     "e, d\xE9j\xE0 vu",
     nullptr},
    {"ShiftJis", Repeat("\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67", 4),
     nullptr},
};

void PrintTo(const EarlyCase &oCase, std::ostream *pOut) { *pOut << oCase.pszName; }

class EarlyAnswerTest : public testing::TestWithParam<EarlyCase> {};

TEST_P(EarlyAnswerTest, IsIcuBestMatchAtOneHundred) {
  const EarlyCase &oCase = GetParam();
  const string &strSample = oCase.strSample;
  const char *pszEarly = Certain_Unicode_Charset(strSample.data(), strSample.size());
  EXPECT_STREQ(pszEarly, oCase.pszEarly);

  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector *csd = ucsdet_open(&status);
  ASSERT_TRUE(U_SUCCESS(status));
  ucsdet_setText(csd, strSample.data(), static_cast<int32_t>(strSample.size()), &status);
  int32_t nFound = 0;
  const UCharsetMatch **aMatches = ucsdet_detectAll(csd, &nFound, &status);
  ASSERT_TRUE(U_SUCCESS(status) && nFound > 0);
  const string strBest = ucsdet_getName(aMatches[0], &status);
  const int32_t iBest = ucsdet_getConfidence(aMatches[0], &status);
  const string strSecond = nFound > 1 ? ucsdet_getName(aMatches[1], &status) : "";
  ucsdet_close(csd);
  if (oCase.pszEarly != nullptr) {
    EXPECT_EQ(strBest, oCase.pszEarly);
    EXPECT_EQ(iBest, 100);
  } else {
    EXPECT_TRUE(iBest < 100 || strBest.rfind("UTF-", 0) != 0) << strBest << " at " << iBest;
  }

  Charset_Detection tDetection;
  ASSERT_EQ(Detect_Charset(strSample, 8, tDetection), 0);
  ASSERT_NE(tDetection.pszBest, nullptr);
  EXPECT_EQ(tDetection.pszBest, string(Iconv_Name_For_Detected(strBest.c_str())));
  if (!strSecond.empty() && Iconv_Name_For_Detected(strSecond.c_str()) != nullptr &&
      Iconv_Name_For_Detected(strSecond.c_str()) != string(tDetection.pszBest)) {
    ASSERT_FALSE(tDetection.vecOthers.empty());
    EXPECT_EQ(tDetection.vecOthers[0].strName, Iconv_Name_For_Detected(strSecond.c_str()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyAnswerTest, testing::ValuesIn(kEarlyCases),
                         [](const testing::TestParamInfo<EarlyCase> &oInfo) {
                           return string(oInfo.param.pszName);
                         });

// Every name ICU's detector can give has its libiconv name, and libiconv
// converts the bytes under it as ICU does under its own name. ICU lists its
// recognisers' names; the ISO-8859 recognisers give a windows-125x name
// instead for text with C1 bytes.
TEST(DetectedCharsetTest, EveryDetectorNameHasTheLibiconvNameOfTheSameBytes) {
  std::vector<string> vNames;
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector *csd = ucsdet_open(&status);
  ASSERT_TRUE(U_SUCCESS(status));
  UEnumeration *ptNames = ucsdet_getAllDetectableCharsets(csd, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  const char *pszName;
  int32_t cbName = 0;
  while ((pszName = uenum_next(ptNames, &cbName, &status)) != nullptr) vNames.push_back(pszName);
  uenum_close(ptNames);
  ucsdet_close(csd);
  ASSERT_GT(vNames.size(), 20u);
  for (const char *pszC1 :
       {"windows-1250", "windows-1252", "windows-1253", "windows-1254", "windows-1255"}) {
    vNames.push_back(pszC1);
  }

  // EBCDIC code pages, which this libiconv does not convert: such a file is
  // answered with "cannot convert" rather than read as another charset.
  const std::vector<string> vWithoutConverter = {"IBM424_rtl", "IBM424_ltr", "IBM420_rtl",
                                                 "IBM420_ltr"};
  for (const string &strName : vNames) {
    SCOPED_TRACE(strName);
    const char *pszIconv = Iconv_Name_For_Detected(strName.c_str());
    ASSERT_NE(pszIconv, nullptr) << "a detector name without a libiconv name";
    iconv_t cdFrom = iconv_open("UTF-8", pszIconv);
    iconv_t cdTo = iconv_open(pszIconv, "UTF-8");
    const iconv_t cdFailed = reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1));
    const bool bWithout = std::find(vWithoutConverter.begin(), vWithoutConverter.end(), strName) !=
                          vWithoutConverter.end();
    EXPECT_EQ(cdFrom == cdFailed, bWithout) << pszIconv;
    EXPECT_EQ(cdTo == cdFailed, bWithout) << pszIconv;
    if (cdTo != cdFailed) iconv_close(cdTo);
    if (cdFrom == cdFailed) continue;

    // Where the names differ, every single byte means the same character
    // to both libraries (the renamed charsets are single-byte ones).
    if (strName != pszIconv) {
      UErrorCode statusConv = U_ZERO_ERROR;
      UConverter *ptIcu = ucnv_open(strName.c_str(), &statusConv);
      ASSERT_TRUE(U_SUCCESS(statusConv));
      ASSERT_EQ(ucnv_getMaxCharSize(ptIcu), 1);
      for (int iByte = 0; iByte < 256; ++iByte) {
        const char cByte = static_cast<char>(iByte);
        // ICU: the character of the byte, "" for a byte the charset lacks.
        UChar szIcu[4];
        statusConv = U_ZERO_ERROR;
        ucnv_setToUCallBack(ptIcu, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &statusConv);
        const int32_t cchIcu = ucnv_toUChars(ptIcu, szIcu, 4, &cByte, 1, &statusConv);
        string strIcu;
        if (U_SUCCESS(statusConv) && cchIcu == 1) {
          const unsigned cp = szIcu[0];
          if (cp < 0x80) {
            strIcu += static_cast<char>(cp);
          } else if (cp < 0x800) {
            strIcu += static_cast<char>(0xC0 | (cp >> 6));
            strIcu += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            strIcu += static_cast<char>(0xE0 | (cp >> 12));
            strIcu += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            strIcu += static_cast<char>(0x80 | (cp & 0x3F));
          }
        }
        // libiconv: the same in UTF-8.
        char szUtf8[8];
        const char *pszIn = &cByte;
        size_t cbIn = 1;
        char *pszOut = szUtf8;
        size_t cbOut = sizeof szUtf8;
        iconv(cdFrom, nullptr, nullptr, nullptr, nullptr);
        string strIconv;
        if (iconv(cdFrom, &pszIn, &cbIn, &pszOut, &cbOut) != static_cast<size_t>(-1)) {
          strIconv.assign(szUtf8, static_cast<size_t>(pszOut - szUtf8));
        }
        EXPECT_EQ(Hex(strIcu), Hex(strIconv)) << "byte " << iByte;
      }
      ucnv_close(ptIcu);
    }
    iconv_close(cdFrom);
  }
}

// Plain English reads as ISO-8859-1 to ICU; one C1 byte (0x93, a curly quote
// in windows-1252) turns its answer into windows-1252. Where that byte stands
// shows which bytes the detector sees.
string English_Ascii(size_t cbLength) {
  const string strSentence =
      "The quick brown fox jumps over the lazy dog while the farmer watches from the window. ";
  string strText;
  while (strText.size() < cbLength) strText += strSentence;
  strText.resize(cbLength);
  return strText;
}

struct SampleCase {
  const char *pszName;
  string strText;
  const char *pszIcuOnSample;  // ICU on the first min(length, 1023) bytes
  const char *pszIcuOnAll;     // ICU on the whole text
};

const SampleCase kSampleCases[] = {
    {"OneByte", "a", "UTF-8", "UTF-8"},
    // The last of 1023 bytes is seen.
    {"Length1023LastByteSeen", English_Ascii(1022) + "\x93", "windows-1252", "windows-1252"},
    // Of 1024 bytes, the last is not seen.
    {"Length1024LastByteUnseen", English_Ascii(1023) + "\x93", "ISO-8859-1", "windows-1252"},
    {"Length5000BytesFrom1023Unseen", English_Ascii(1023) + "\x93" + string(3976, '\x94'),
     "ISO-8859-1", "windows-1252"},
};

void PrintTo(const SampleCase &oCase, std::ostream *pOut) { *pOut << oCase.pszName; }

class SampleTest : public testing::TestWithParam<SampleCase> {};

TEST_P(SampleTest, DetectorSeesFirst1023Bytes) {
  const SampleCase &oCase = GetParam();
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector *csd = ucsdet_open(&status);
  ucsdet_setText(csd, oCase.strText.data(), static_cast<int32_t>(oCase.strText.size()), &status);
  const UCharsetMatch *match = ucsdet_detect(csd, &status);
  ASSERT_NE(match, nullptr);
  EXPECT_STREQ(ucsdet_getName(match, &status), oCase.pszIcuOnAll);
  ucsdet_close(csd);
  EXPECT_EQ(Icu_Charset(oCase.strText), oCase.pszIcuOnSample);

  string strOutput;
  string strDetected;
  EXPECT_EQ(Convert_Content("auto", "UTF-8", true, oCase.strText, strOutput, strDetected), 0);
  EXPECT_EQ(strDetected, oCase.pszIcuOnSample);
  EXPECT_TRUE(strOutput == Iconv_Bytes(oCase.pszIcuOnSample, "UTF-8", oCase.strText));
}

INSTANTIATE_TEST_SUITE_P(Cases, SampleTest, testing::ValuesIn(kSampleCases),
                         [](const testing::TestParamInfo<SampleCase> &oInfo) {
                           return string(oInfo.param.pszName);
                         });

// ---------------------------------------------------------------------------
// The converter runs on GNU libiconv, not on the C library's iconv.

using Iconv_Open_Fn = void *(*)(const char *, const char *);
using Iconv_Close_Fn = int (*)(void *);

// Whether the C library's own iconv_open knows the charset.
bool Glibc_Knows(const char *pszCharset) {
  auto pfnOpen = reinterpret_cast<Iconv_Open_Fn>(dlsym(RTLD_DEFAULT, "iconv_open"));
  auto pfnClose = reinterpret_cast<Iconv_Close_Fn>(dlsym(RTLD_DEFAULT, "iconv_close"));
  EXPECT_NE(pfnOpen, nullptr);
  EXPECT_NE(pfnClose, nullptr);
  if (pfnOpen == nullptr || pfnClose == nullptr) return false;
  void *pCd = pfnOpen("UTF-8", pszCharset);
  if (pCd == reinterpret_cast<void *>(static_cast<intptr_t>(-1))) return false;
  pfnClose(pCd);
  return true;
}

struct LibraryCase {
  const char *pszName;
  const char *pszCharset;
  string strText;
  string strUtf8;
};

const LibraryCase kLibraryCases[] = {
    // One of libiconv's extra charsets (built with ENABLE_EXTRA).
    {"AtariSt", "ATARIST", "\x81", "\xC3\xBC"},
    {"Big5Hkscs2008", "BIG5-HKSCS:2008", "\xA4\x40", "\xE4\xB8\x80"},
};

void PrintTo(const LibraryCase &oCase, std::ostream *pOut) { *pOut << oCase.pszName; }

class LibraryTest : public testing::TestWithParam<LibraryCase> {};

TEST_P(LibraryTest, ConvertsCharsetGlibcLacks) {
  const LibraryCase &oCase = GetParam();
  EXPECT_TRUE(Glibc_Knows("ISO-8859-1")) << "the C library's iconv_open is not reachable";
  EXPECT_FALSE(Glibc_Knows(oCase.pszCharset));
  string strOutput;
  string strDetected;
  EXPECT_EQ(
      Convert_Content(oCase.pszCharset, "UTF-8", false, oCase.strText, strOutput, strDetected), 0);
  EXPECT_EQ(Hex(strOutput), Hex(oCase.strUtf8));
  EXPECT_EQ(strDetected, oCase.pszCharset);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryTest, testing::ValuesIn(kLibraryCases),
                         [](const testing::TestParamInfo<LibraryCase> &oInfo) {
                           return string(oInfo.param.pszName);
                         });

TEST(LibraryTest, DiscardModeIsSetThroughIconvctl) {
  iconv_t cd = iconv_open("ISO-8859-1", "UTF-8");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1)));
  int discard_ilseq = 1;
  EXPECT_EQ(iconvctl(cd, ICONV_SET_DISCARD_ILSEQ, &discard_ilseq), 0);
  int bDiscarding = 0;
  EXPECT_EQ(iconvctl(cd, ICONV_GET_DISCARD_ILSEQ, &bDiscarding), 0);
  EXPECT_EQ(bDiscarding, 1);
  iconv_close(cd);
  EXPECT_EQ(ICONV_SET_DISCARD_ILSEQ, 4);
}

// ---------------------------------------------------------------------------
// Reader

class ReadTest : public testing::Test {
 protected:
  void SetUp() override {
    char szTemplate[] = "/tmp/content_operator_test.XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    strDir = szTemplate;
  }
  void TearDown() override {
    for (const string &strName : vCreated) unlink((strDir + "/" + strName).c_str());
    for (const string &strName : vDirs) rmdir((strDir + "/" + strName).c_str());
    rmdir(strDir.c_str());
  }

  string Path(const string &strName) const { return strDir + "/" + strName; }
  void Make_File(const string &strName, const string &strContent) {
    std::ofstream ofFile(Path(strName), std::ios::binary);
    ofFile.write(strContent.data(), static_cast<std::streamsize>(strContent.size()));
    ASSERT_TRUE(ofFile.good());
    vCreated.push_back(strName);
  }
  void Make_Dir(const string &strName) {
    ASSERT_EQ(mkdir(Path(strName).c_str(), 0755), 0);
    vDirs.push_back(strName);
  }
  void Make_Link(const string &strName, const string &strTarget) {
    ASSERT_EQ(symlink(strTarget.c_str(), Path(strName).c_str()), 0);
    vCreated.push_back(strName);
  }
  void Make_Fifo(const string &strName) {
    ASSERT_EQ(mkfifo(Path(strName).c_str(), 0644), 0);
    vCreated.push_back(strName);
  }

  string strDir;
  std::vector<string> vCreated;
  std::vector<string> vDirs;
};

string Pattern(size_t cbLength) {
  string strText(cbLength, '\0');
  for (size_t i = 0; i < cbLength; ++i) strText[i] = static_cast<char>((i * 7 + i / 251) & 255);
  return strText;
}

TEST_F(ReadTest, FilesAndRefusals) {
  const string strSmall = string("line one\r\n\0\xFF\xFE tail", 18);
  Make_File("empty", "");
  Make_File("small", strSmall);
  Make_File("limit", Pattern(kMaxFileSize));
  Make_File("over", Pattern(kMaxFileSize + 1));
  Make_Dir("dir");
  Make_Link("link_to_file", "small");
  Make_Link("link_to_dir", "dir");
  Make_Link("dangling", "nowhere");
  Make_Link("link_out", "/etc/hostname");
  Make_Link("link_up_out", "../../etc/hostname");
  Make_Link("link_in_abs", Path("small"));
  Make_Fifo("fifo");

  struct Case {
    const char *pszName;  // file in the test directory; null for a null path
    int iResult;
    string strContent;  // on success
  };
  const Case aCases[] = {
      {"empty", 0, ""},
      {"small", 0, strSmall},
      {"limit", 0, Pattern(kMaxFileSize)},
      {"over", -E2BIG, ""},
      {"dir", -EINVAL, ""},
      {"link_to_file", 0, strSmall},
      {"link_to_dir", -EINVAL, ""},
      {"dangling", -ENOENT, ""},
      {"missing", -ENOENT, ""},
      {"small/below", -ENOTDIR, ""},
      // Links are followed only while they stay beneath the share's folder.
      {"link_out", -EACCES, ""},
      {"link_up_out", -EACCES, ""},
      {"link_in_abs", 0, strSmall},
      // Not opened: opening a pipe without a writer would wait.
      {"fifo", -EINVAL, ""},
      {nullptr, -EINVAL, ""},
  };
  for (const Case &oCase : aCases) {
    SCOPED_TRACE(oCase.pszName != nullptr ? oCase.pszName : "(null)");
    // Earlier, longer text in the result must not survive a read, and must
    // stay untouched by a failure.
    const string strEarlier = "earlier text, longer than the small file";
    string strContent = strEarlier;
    const string strPath = oCase.pszName != nullptr ? Path(oCase.pszName) : string();
    alarm(10);  // a read that blocks ends the test program
    const int iResult =
        Read_Content(oCase.pszName != nullptr ? strPath.c_str() : nullptr, strContent);
    alarm(0);
    EXPECT_EQ(iResult, oCase.iResult);
    if (oCase.iResult == 0) {
      EXPECT_EQ(strContent.size(), oCase.strContent.size());
      EXPECT_TRUE(strContent == oCase.strContent);
    } else {
      EXPECT_EQ(strContent, strEarlier);
    }
  }
}

// A file that the reading identity may not open: stat succeeds, the open
// fails with EACCES. Needs root to take on another identity in a child.
TEST_F(ReadTest, UnreadableFileIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  Make_File("secret", "not for you");
  ASSERT_EQ(chmod(strDir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(Path("secret").c_str(), 0600), 0);
  const pid_t idChild = fork();
  ASSERT_GE(idChild, 0);
  if (idChild == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    string strContent = "kept";
    const int iResult = Read_Content(Path("secret").c_str(), strContent);
    _exit(iResult == -EACCES && strContent == "kept" ? 0 : 101);
  }
  int iStatus = 0;
  ASSERT_EQ(waitpid(idChild, &iStatus, 0), idChild);
  ASSERT_TRUE(WIFEXITED(iStatus));
  EXPECT_EQ(WEXITSTATUS(iStatus), 0) << "100: no identity switch; 101: wrong result";
}

// A regular file that delivers fewer bytes than stat reports, the way a file
// that shrank between stat and read does. Files of sysfs do so for certain:
// they report a size of one page and hold a short text.
TEST(ReadShortTest, ShortReadGivesBytesRead) {
  const char *const apszCandidates[] = {
      "/sys/kernel/mm/transparent_hugepage/enabled",
      "/sys/kernel/profiling",
      "/sys/power/state",
      "/sys/kernel/uevent_seqnum",
  };
  for (const char *pszFile : apszCandidates) {
    struct stat tStat;
    if (stat(pszFile, &tStat) != 0 || !S_ISREG(tStat.st_mode) || tStat.st_size == 0) continue;
    std::ifstream ifFile(pszFile, std::ios::binary);
    if (!ifFile.is_open()) continue;
    const string strActual((std::istreambuf_iterator<char>(ifFile)),
                           std::istreambuf_iterator<char>());
    if (strActual.empty() || static_cast<off_t>(strActual.size()) >= tStat.st_size) continue;

    string strContent = "earlier";
    EXPECT_EQ(Read_Content(pszFile, strContent), 0);
    EXPECT_EQ(strContent, strActual) << pszFile << " stat size " << tStat.st_size;
    return;
  }
  GTEST_SKIP() << "no file that reads shorter than its size";
}

}  // namespace

// ---------------------------------------------------------------------------
// Shift_JIS tables

namespace {

string Utf8_Of(uint32_t cp) {
  string strOut;
  if (cp < 0x80) {
    strOut += static_cast<char>(cp);
  } else if (cp < 0x800) {
    strOut += static_cast<char>(0xC0 | (cp >> 6));
    strOut += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    strOut += static_cast<char>(0xE0 | (cp >> 12));
    strOut += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    strOut += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return strOut;
}

}  // namespace

// Every 1- and 2-byte Shift_JIS sequence, and every code point of the BMP
// in UTF-8, alone and between ASCII letters, with and without discard: the
// converter's result and bytes are libiconv's.
TEST(ShiftJisTableTest, EveryShortSequenceAndEveryBmpCharacterAsLibiconvConvertsIt) {
  struct Direction {
    const char *pszFrom;
    const char *pszTo;
    std::vector<string> vecTexts;
  } aDirections[] = {{"Shift_JIS", "UTF-8", {}}, {"UTF-8", "Shift_JIS", {}}};
  for (int b1 = 0; b1 < 256; ++b1) {
    aDirections[0].vecTexts.push_back(string(1, static_cast<char>(b1)));
    if (b1 < 0x80) continue;
    for (int b2 = 0; b2 < 256; ++b2) {
      aDirections[0].vecTexts.push_back(string{static_cast<char>(b1), static_cast<char>(b2)});
    }
  }
  for (uint32_t cp = 0; cp < 0x10000; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    aDirections[1].vecTexts.push_back(Utf8_Of(cp));
  }
  size_t nConversions = 0;
  for (Direction &tDirection : aDirections) {
    SCOPED_TRACE(std::string(tDirection.pszFrom) + " to " + tDirection.pszTo);
    iconv_t cd = iconv_open(tDirection.pszTo, tDirection.pszFrom);
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1)));
    size_t nMismatches = 0;
    for (const string &strCore : tDirection.vecTexts) {
      for (const string &strText : {strCore, "a" + strCore + "b"}) {
        for (bool bDiscard : {false, true}) {
          string strExpected;
          const int iExpected = iconv_reference::Convert(cd, bDiscard, strText, strExpected);
          string strOutput;
          string strReported;
          const int iResult = Convert_Content(tDirection.pszFrom, tDirection.pszTo, bDiscard,
                                              strText, strOutput, strReported);
          ++nConversions;
          if ((iResult != iExpected || strOutput != strExpected) && ++nMismatches <= 10) {
            string strHex;
            for (unsigned char c : strText) {
              char szHex[4];
              snprintf(szHex, sizeof szHex, "%02X ", c);
              strHex += szHex;
            }
            ADD_FAILURE() << strHex << (bDiscard ? "discard" : "strict") << ": result " << iResult
                          << ", libiconv " << iExpected << "; " << strOutput.size()
                          << " bytes, libiconv " << strExpected.size();
          }
        }
      }
    }
    EXPECT_EQ(nMismatches, 0u);
    iconv_close(cd);
  }
  EXPECT_GT(nConversions, 300000u);
}

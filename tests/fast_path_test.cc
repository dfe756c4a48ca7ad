// Tests of the fast-path table's names and of the lossless check's
// comparison, against GNU libiconv itself.
#include "text-editor/fast_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "text-editor/content_operator.h"
#include "text-editor/conversion.h"
#include "text-editor/fast_path_utf8.h"

// GNU libiconv, the same library the converter uses.
#include <iconv.h>

using std::string;
using TEXT_EDITOR::Fast_Charset;

namespace {

struct Name_Group {
  std::vector<string> vecNames;
};

int Collect_Group(unsigned int nNames, const char *const *ppszNames, void *pContext) {
  Name_Group tGroup;
  for (unsigned int i = 0; i < nNames; ++i) tGroup.vecNames.push_back(ppszNames[i]);
  static_cast<std::vector<Name_Group> *>(pContext)->push_back(tGroup);
  return 0;
}

string Lower(string strName) {
  for (char &c : strName) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return strName;
}

// The charset with a road of its own that libiconv's group of names holds.
Fast_Charset Expected_Charset(const Name_Group &tGroup) {
  const struct {
    const char *pszName;
    Fast_Charset eCharset;
  } kCanonical[] = {{"UTF-8", Fast_Charset::kUtf8},
                    {"ISO-8859-1", Fast_Charset::kLatin1},
                    {"UTF-16BE", Fast_Charset::kUtf16Be},
                    {"UTF-16LE", Fast_Charset::kUtf16Le},
                    {"SHIFT_JIS", Fast_Charset::kShiftJis}};
  for (const string &strName : tGroup.vecNames) {
    for (const auto &tCanonical : kCanonical) {
      if (strName == tCanonical.pszName) return tCanonical.eCharset;
    }
  }
  return Fast_Charset::kOther;
}

// Every name libiconv gives the five charsets, in either case, takes their
// road; no other name of libiconv's does.
TEST(FastPathNamesTest, AreLibiconvsNamesOfEachCharset) {
  std::vector<Name_Group> vecGroups;
  iconvlist(Collect_Group, &vecGroups);
  ASSERT_GT(vecGroups.size(), 100u);
  size_t nWithRoad = 0;
  for (const Name_Group &tGroup : vecGroups) {
    const Fast_Charset eExpected = Expected_Charset(tGroup);
    if (eExpected != Fast_Charset::kOther) ++nWithRoad;
    for (const string &strName : tGroup.vecNames) {
      EXPECT_EQ(TEXT_EDITOR::Fast_Charset_Of(strName.c_str()), eExpected) << strName;
      EXPECT_EQ(TEXT_EDITOR::Fast_Charset_Of(Lower(strName).c_str()), eExpected) << strName;
    }
  }
  EXPECT_EQ(nWithRoad, 5u);
  // Names libiconv reads otherwise, or not at all.
  for (const char *pszName : {"UTF8", "UTF-8//IGNORE", " UTF-8", "UTF-16", "latin-1", ""}) {
    EXPECT_EQ(TEXT_EDITOR::Fast_Charset_Of(pszName), Fast_Charset::kOther) << pszName;
  }
  EXPECT_EQ(TEXT_EDITOR::Fast_Charset_Of(nullptr), Fast_Charset::kOther);
}

// The lossless check's piecewise comparison answers as converting the whole
// text back with Convert_Content and comparing does, on every road: the
// fast ones, libiconv's, stateful charsets and texts that do not convert.
TEST(ConvertsBackTest, AnswersAsConvertingWhole) {
  string strLong;
  for (int i = 0; i < 3000; ++i) strLong += "\xE6\x97\xA5\xE6\x9C\xAC abc \xC3\xA9 ";
  const string aTexts[] = {"",
                           "plain",
                           "caf\xC3\xA9",
                           "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                           "\xF0\x9F\x98\x80 beyond the BMP",
                           "bad \xFF bytes",
                           "cut \xE6\x97",
                           strLong};
  const char *aEncodings[] = {"UTF-8",       "utf-8",    "ISO-8859-1",   "latin1",    "UTF-16",
                              "UTF-16LE",    "utf-16be", "utf-16",       "Shift_JIS", "sjis",
                              "ISO-2022-JP", "UTF-7",    "windows-1252", "UTF-32",    "no-such"};
  for (const string &strText : aTexts) {
    for (const char *pszEncoding : aEncodings) {
      string strBack;
      string strIgnored;
      const bool bConverts =
          Convert_Content("UTF-8", pszEncoding, false, strText, strBack, strIgnored) >= 0;
      SCOPED_TRACE(string(pszEncoding) + ", " + std::to_string(strText.size()) + " bytes");
      if (bConverts) {
        EXPECT_TRUE(TEXT_EDITOR::Converts_Back_To(strText.data(), strText.size(), pszEncoding,
                                                  strBack.data(), strBack.size()));
        // One byte more, one less, one other.
        const string strLonger = strBack + "x";
        EXPECT_FALSE(TEXT_EDITOR::Converts_Back_To(strText.data(), strText.size(), pszEncoding,
                                                   strLonger.data(), strLonger.size()));
        if (!strBack.empty()) {
          EXPECT_FALSE(TEXT_EDITOR::Converts_Back_To(strText.data(), strText.size(), pszEncoding,
                                                     strBack.data(), strBack.size() - 1));
          string strOther = strBack;
          strOther[strOther.size() / 2] ^= 0x01;
          EXPECT_FALSE(TEXT_EDITOR::Converts_Back_To(strText.data(), strText.size(), pszEncoding,
                                                     strOther.data(), strOther.size()));
        }
      } else {
        EXPECT_FALSE(TEXT_EDITOR::Converts_Back_To(strText.data(), strText.size(), pszEncoding,
                                                   strText.data(), strText.size()));
      }
    }
  }
}

// An open that keeps the file learns on the Shift_JIS road whether the text
// comes back whole, and that is what converting it back answers.
TEST(OpenTextRoundTripTest, ShiftJisRoadKnowsWhatConvertingBackAnswers) {
  const string aFiles[] = {"\x93\xfa\x96\x7b\x8c\xea\n", "yen \x5c and overline \x7e",
                           string(5000, 'a') + "\x82\xa0"};
  for (const string &strFile : aFiles) {
    Byte_Buffer oFile;
    ASSERT_TRUE(oFile.Allocate(strFile.size()));
    memcpy(oFile.pData, strFile.data(), strFile.size());
    oFile.cbData = strFile.size();
    Open_Text oText;
    string strEncoding;
    ASSERT_EQ(oText.Prepare("Shift_JIS", oFile, strEncoding, true), 0);
    ASSERT_GE(oText.Round_Trips(), 0);
    ASSERT_EQ(oText.File_Size(), strFile.size());
    EXPECT_EQ(oText.Round_Trips() == 1,
              TEXT_EDITOR::Converts_Back_To(oText.Text_Data(), oText.Text_Size(), "Shift_JIS",
                                            strFile.data(), strFile.size()));
  }
}

// Every form of the UTF-8 scans this processor runs gives the expected
// answer for each sequence at every offset of the first blocks and at the
// end of the text: the well-formed prefix ends before a bad sequence, and
// ISO-8859-1 holds exactly the characters up to U+00FF.
TEST(Utf8ScanTest, EveryFormAtEveryOffset) {
  const struct {
    const char *pszSequence;
    int cbWellFormed;       // of the sequence; -1: all of the text
    const char *pszLatin1;  // null: no ISO-8859-1
  } kCases[] = {
      {"\xC2\x80", -1, "\x80"},
      {"\xC3\xA9", -1, "\xE9"},
      {"\xC3\xBF", -1, "\xFF"},
      {"\xC4\x80", -1, nullptr},          // U+0100
      {"\xE2\x82\xAC", -1, nullptr},      // U+20AC
      {"\xED\x9F\xBF", -1, nullptr},      // U+D7FF
      {"\xEE\x80\x80", -1, nullptr},      // U+E000
      {"\xF0\x90\x80\x80", -1, nullptr},  // U+10000
      {"\xF4\x8F\xBF\xBF", -1, nullptr},  // U+10FFFF
      {"\xF4\x90\x80\x80", 0, nullptr},   // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, nullptr},   // no such lead byte
      {"\xED\xA0\x80", 0, nullptr},       // a surrogate
      {"\xED\xBF\xBF", 0, nullptr},       // a surrogate
      {"\xE0\x9F\xBF", 0, nullptr},       // overlong
      {"\xF0\x8F\xBF\xBF", 0, nullptr},   // overlong
      {"\xC0\x80", 0, nullptr},           // overlong
      {"\xC1\xBF", 0, nullptr},           // overlong
      {"\x80", 0, nullptr},               // a continuation alone
      {"\xC3\xA9\xA9", 2, nullptr},       // one continuation too many
      {"\xE2\x82", 0, nullptr},           // cut off
      {"\xF0\x9F\x98", 0, nullptr},       // cut off
      {"\xC3", 0, nullptr},               // cut off
      {"\xFF", 0, nullptr},
  };
  size_t nForms = 0;
  const TEXT_EDITOR::Utf8_Scan_Form *ptForms = TEXT_EDITOR::Utf8_Scan_Forms(&nForms);
#if defined(__x86_64__)
  EXPECT_EQ(nForms, __builtin_cpu_supports("avx2") ? 3u : 2u);
#endif
  EXPECT_EQ(&TEXT_EDITOR::Utf8_Scan(), &ptForms[nForms - 1]) << "the fastest form is used";
  for (size_t iForm = 0; iForm < nForms; ++iForm) {
    const TEXT_EDITOR::Utf8_Scan_Form &tForm = ptForms[iForm];
    for (const auto &tCase : kCases) {
      for (size_t cbBefore = 0; cbBefore <= 70; ++cbBefore) {
        // "b" after the sequence ends a cut-off one; "\xC3\xA9" repeated
        // after it crosses blocks.
        for (const char *pszAfter : {"", "b", "\xC3\xA9\xC3\xA9 0123456789 \xC3\xA9 0123456789"}) {
          const string strBefore(cbBefore, 'a');
          const string strText = strBefore + tCase.pszSequence + pszAfter;
          SCOPED_TRACE(string(tForm.pszName) + ", after " + std::to_string(cbBefore) +
                       " bytes, then " + std::to_string(strlen(pszAfter)));
          const auto *pText = reinterpret_cast<const unsigned char *>(strText.data());
          EXPECT_EQ(tForm.pfnValidPrefix(pText, strText.size()),
                    tCase.cbWellFormed < 0 ? strText.size()
                                           : cbBefore + static_cast<size_t>(tCase.cbWellFormed))
              << tCase.pszSequence;
          string strOut = strText;
          const char *pszEnd = tForm.pfnToLatin1(
              reinterpret_cast<const unsigned char *>(strOut.data()), strOut.size(), &strOut[0]);
          if (tCase.pszLatin1 == nullptr) {
            EXPECT_EQ(pszEnd, nullptr) << tCase.pszSequence;
            EXPECT_EQ(strOut, strText) << "a refused text is as it was";
            continue;
          }
          ASSERT_NE(pszEnd, nullptr) << tCase.pszSequence;
          string strAfter;
          for (const char *pszIn = pszAfter; *pszIn != '\0'; ++pszIn) {
            if (*pszIn != '\xC3') strAfter += *pszIn == '\xA9' ? '\xE9' : *pszIn;
          }
          EXPECT_EQ(string(strOut.data(), static_cast<size_t>(pszEnd - strOut.data())),
                    strBefore + tCase.pszLatin1 + strAfter);
        }
      }
    }
  }
}

}  // namespace

// Tests of the fast-path table's names and of the lossless check's
// comparison, against GNU libiconv itself.
#include "text-editor/fast_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "text-editor/content_operator.h"
#include "text-editor/conversion.h"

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

}  // namespace

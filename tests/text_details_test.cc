// Tests of the shape of a text that an open with details reports, against a
// byte-by-byte reading of the same rules.
#include "text-editor/text_details.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using std::string;
using TEXT_EDITOR::Line_Ends;

namespace {

// The rules one byte at a time: a BOM at the start, CR LF one line end, a
// CR or an LF alone one each, and NUL or a C0 control other than BEL, BS,
// TAB, LF, VT, FF, CR and ESC binary.
TEXT_EDITOR::Text_Shape Shape_Byte_By_Byte(const string &strText) {
  TEXT_EDITOR::Text_Shape tShape;
  tShape.bBom = strText.compare(0, 3, "\xEF\xBB\xBF") == 0;
  bool bLf = false, bCrLf = false, bCr = false;
  for (size_t i = 0; i < strText.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(strText[i]);
    if (c == '\r' && i + 1 < strText.size() && strText[i + 1] == '\n') {
      bCrLf = true;
      ++i;
    } else if (c == '\r') {
      bCr = true;
    } else if (c == '\n') {
      bLf = true;
    } else if (c < 0x20 && string("\a\b\t\v\f\x1b").find(static_cast<char>(c)) == string::npos) {
      tShape.bBinary = true;
    }
  }
  const int nKinds = bLf + bCrLf + bCr;
  tShape.eLineEnds = nKinds > 1 ? Line_Ends::kMixed
                     : bLf      ? Line_Ends::kLf
                     : bCrLf    ? Line_Ends::kCrLf
                     : bCr      ? Line_Ends::kCr
                                : Line_Ends::kNone;
  return tShape;
}

void Expect_Same_Shape(const string &strText) {
  const TEXT_EDITOR::Text_Shape tShape = TEXT_EDITOR::Shape_Of_Text(strText.data(), strText.size());
  const TEXT_EDITOR::Text_Shape tExpected = Shape_Byte_By_Byte(strText);
  EXPECT_EQ(tShape.bBom, tExpected.bBom);
  EXPECT_EQ(tShape.eLineEnds, tExpected.eLineEnds);
  EXPECT_EQ(tShape.bBinary, tExpected.bBinary);
}

// Every control byte at every offset of texts around the sizes that the
// scanner takes at once (a CR LF pair across each boundary among them).
TEST(TextShapeTest, EveryControlAtEveryOffset) {
  for (size_t cbText : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 64u}) {
    for (size_t iAt = 0; iAt < cbText; ++iAt) {
      for (int c = 0; c < 0x20; ++c) {
        string strText(cbText, 'a');
        strText[iAt] = static_cast<char>(c);
        SCOPED_TRACE(std::to_string(cbText) + " bytes, " + std::to_string(c) + " at " +
                     std::to_string(iAt));
        Expect_Same_Shape(strText);
        if (c == '\r' && iAt + 1 < cbText) {
          strText[iAt + 1] = '\n';
          Expect_Same_Shape(strText);
        }
      }
    }
  }
}

// Random texts of line ends, controls, ASCII and bytes above 0x7F.
TEST(TextShapeTest, RandomTexts) {
  std::mt19937 oRandom(24);
  const string strAlphabet =
      string("\r\n\t\x1b\x01", 5) + string(1, '\0') + "ab \xC3\xA9\xEF\xBB\xBF";
  for (int iText = 0; iText < 3000; ++iText) {
    string strText(oRandom() % 80, ' ');
    const size_t nRare = oRandom() % 4;
    for (char &c : strText) {
      c = oRandom() % 8 < nRare ? strAlphabet[oRandom() % strAlphabet.size()] : 'x';
    }
    Expect_Same_Shape(strText);
  }
}

}  // namespace

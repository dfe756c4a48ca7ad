// Differential fuzz target: the conversions that skip iconv must give the
// same result code and the same bytes as iconv itself does, for any text.
//
// Every road of the fast-path table is among the pairs, and so are pairs
// that libiconv converts. The names are spelt as libiconv spells them or as
// one of libiconv's other names for the same charset (a name that the
// program reads in a way of its own, "UTF-16", is spelt only so).
//
// Input: byte 0 picks the pair of encodings (bits 0-2 and 4), the discard
// mode (bit 3) and the spelling of the names (bits 5-7); the rest is the
// text.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/iconv_reference.h"
#include "text-editor/content_operator.h"

namespace {

struct Pair {
  const char *pszFrom;
  const char *pszTo;
  const char *pszIconvTo;  // the name the converter opens for pszTo
};

constexpr Pair kPairs[] = {
    {"UTF-8", "UTF-8", "UTF-8"},
    {"ISO-8859-1", "UTF-8", "UTF-8"},
    {"UTF-8", "ISO-8859-1", "ISO-8859-1"},
    {"ISO-8859-1", "ISO-8859-1", "ISO-8859-1"},
    {"UTF-16LE", "UTF-8", "UTF-8"},
    {"UTF-16BE", "UTF-8", "UTF-8"},
    {"Shift_JIS", "UTF-8", "UTF-8"},
    {"UTF-8", "Shift_JIS", "Shift_JIS"},
    {"UTF-8", "UTF-16LE", "UTF-16LE"},
    {"UTF-8", "UTF-16BE", "UTF-16BE"},
    // A save in "UTF-16" is big-endian without a byte-order mark.
    {"UTF-8", "UTF-16", "UTF-16BE"},
    // Pairs that libiconv converts, beside charsets with roads of their own.
    {"Shift_JIS", "Shift_JIS", "Shift_JIS"},
    {"UTF-16LE", "UTF-16BE", "UTF-16BE"},
    {"ISO-8859-1", "Shift_JIS", "Shift_JIS"},
    // libiconv's UTF-16, with a byte-order mark: not the program's "UTF-16".
    {"UTF-8", "utf-16", "utf-16"},
    {"windows-1252", "UTF-8", "UTF-8"},
};

// Other spellings of each name: libiconv's other names for the charset, and
// letters in other cases.
struct Spellings {
  const char *pszName;
  const char *aSpellings[8];
};
constexpr Spellings kSpellings[] = {
    {"UTF-8", {"utf-8", "Utf-8", "uTF-8", "UTF-8", "utf-8", "Utf-8", "uTF-8"}},
    {"ISO-8859-1",
     {"latin1", "L1", "ISO_8859-1", "cp819", "IBM819", "iso_8859-1:1987", "csISOLatin1"}},
    {"UTF-16LE", {"utf-16le", "Utf-16Le", "utf-16LE", "UTF-16le", "utf-16le", "Utf-16Le", "x"}},
    {"UTF-16BE", {"utf-16be", "Utf-16Be", "utf-16BE", "UTF-16be", "utf-16be", "Utf-16Be", "x"}},
    {"Shift_JIS", {"SJIS", "ms_kanji", "Shift-JIS", "csShiftJIS", "SHIFT_JIS", "sjis", "x"}},
};

// pszName spelt as spelling iSpelling (0: as it is; 1-7: another of its
// spellings, where it has them).
const char *Spelt(const char *pszName, unsigned iSpelling) {
  if (iSpelling == 0) return pszName;
  for (const Spellings &tSpellings : kSpellings) {
    if (strcmp(tSpellings.pszName, pszName) == 0) {
      const char *pszSpelt = tSpellings.aSpellings[iSpelling - 1];
      return strcmp(pszSpelt, "x") == 0 ? pszName : pszSpelt;
    }
  }
  return pszName;
}

// The reference conversion of one pair, on a converter of its own.
int Reference_Convert(const Pair &tPair, bool bDiscard, const std::string &strText,
                      std::string &strOutput) {
  iconv_t cd = iconv_open(tPair.pszIconvTo, tPair.pszFrom);
  if (cd == reinterpret_cast<iconv_t>(-1)) abort();
  const int iResult = iconv_reference::Convert(cd, bDiscard, strText, strOutput);
  iconv_close(cd);
  if (iResult == -1000) abort();
  return iResult;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
  if (cbData == 0) return 0;
  const Pair &tCanonical = kPairs[(pData[0] & 7) | ((pData[0] >> 1) & 8)];
  const bool bDiscard = (pData[0] & 8) != 0;
  const unsigned iSpelling = pData[0] >> 5;
  // "UTF-16" is the program's name: it keeps its spelling.
  const bool bProgramTarget = strcmp(tCanonical.pszTo, "UTF-16") == 0;
  const Pair tPair = {Spelt(tCanonical.pszFrom, iSpelling),
                      bProgramTarget ? tCanonical.pszTo : Spelt(tCanonical.pszTo, iSpelling),
                      Spelt(tCanonical.pszIconvTo, iSpelling)};
  const std::string strText(reinterpret_cast<const char *>(pData + 1), cbData - 1);

  std::string strOutput = "unset";
  std::string strDetected;
  const int iResult =
      Convert_Content(tPair.pszFrom, tPair.pszTo, bDiscard, strText, strOutput, strDetected);
  std::string strExpected;
  const int iExpected =
      strText.empty() ? 0 : Reference_Convert(tPair, bDiscard, strText, strExpected);
  if (iResult != iExpected || strOutput != strExpected) {
    fprintf(stderr, "%s -> %s, discard %d: result %d, iconv %d; %zu bytes, iconv %zu bytes\n",
            tPair.pszFrom, tPair.pszTo, bDiscard, iResult, iExpected, strOutput.size(),
            strExpected.size());
    abort();
  }
  // The save's road: the same conversion on the bytes where they lie, which
  // a failure leaves as they were.
  std::string strInPlace = strText;
  Converted_Bytes oOut;
  std::string strDetectedInPlace;
  const int iInPlace =
      Convert_Content_In_Place(tPair.pszFrom, tPair.pszTo, bDiscard, &strInPlace[0],
                               strInPlace.size(), oOut, strDetectedInPlace);
  if (iInPlace != iExpected || strDetectedInPlace != strDetected ||
      (iInPlace == 0 && std::string(oOut.pData, oOut.cbData) != strExpected) ||
      (iInPlace < 0 && strInPlace != strText)) {
    fprintf(stderr, "%s -> %s, discard %d: in place result %d, iconv %d\n", tPair.pszFrom,
            tPair.pszTo, bDiscard, iInPlace, iExpected);
    abort();
  }
  // Only the exact names UTF-16LE and UTF-16BE are reported as "UTF-16".
  const bool bUtf16 =
      strcmp(tPair.pszFrom, "UTF-16LE") == 0 || strcmp(tPair.pszFrom, "UTF-16BE") == 0;
  const std::string strReported = strText.empty() ? "UTF-8" : (bUtf16 ? "UTF-16" : tPair.pszFrom);
  if (strDetected != strReported) abort();
  return 0;
}

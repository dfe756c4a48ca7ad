// Differential fuzz target: the conversions that skip iconv must give the
// same result code and the same bytes as iconv itself does, for any text.
//
// Input: byte 0 picks the pair of encodings (bits 0-2 and 4) and the
// discard mode (bit 3); the rest is the text.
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
    {"UTF-8", "UTF-16LE", "UTF-16LE"},
    {"UTF-8", "UTF-16BE", "UTF-16BE"},
    {"UTF-8", "UTF-16", "UTF-16BE"},
    {"UTF-8", "UTF-16LE", "UTF-16LE"},
    {"UTF-8", "UTF-16BE", "UTF-16BE"},
};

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
  const Pair &tPair = kPairs[(pData[0] & 7) | ((pData[0] >> 1) & 8)];
  const bool bDiscard = (pData[0] & 8) != 0;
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
  const std::string strReported =
      strText.empty() ? "UTF-8"
                      : (strncmp(tPair.pszFrom, "UTF-16", 6) == 0 ? "UTF-16" : tPair.pszFrom);
  if (strDetected != strReported) abort();
  return 0;
}

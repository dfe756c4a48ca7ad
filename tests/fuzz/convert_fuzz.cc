// Fuzzes the encoding converter. The first bytes choose the source and
// target encodings from a small list and the discard flag; the rest is the
// text. Every outcome must be success or one of the converter's failures,
// and the output never exceeds four bytes per input byte.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "text-editor/content_operator.h"

using std::string;

namespace {

// Null, "" and "auto" ask for detection; "NO-SUCH-CHARSET" is unknown.
const char *const kSources[] = {
    nullptr,          "",         "auto",         "UTF-8",       "UTF-16",
    "UTF-16LE",       "UTF-16BE", "UTF-32",       "ISO-8859-1",  "SHIFT_JIS",
    "EUC-KR",         "GB18030",  "WINDOWS-1251", "ISO-2022-JP", "BIG5",
    "NO-SUCH-CHARSET"};
const char *const kTargets[] = {"UTF-8",   "UTF-16",       "UTF-16LE",    "UTF-16BE",
                                "UTF-32",  "ISO-8859-1",   "SHIFT_JIS",   "EUC-KR",
                                "GB18030", "WINDOWS-1251", "ISO-2022-JP", "NO-SUCH-CHARSET"};
constexpr size_t kSourceCount = sizeof(kSources) / sizeof(kSources[0]);
constexpr size_t kTargetCount = sizeof(kTargets) / sizeof(kTargets[0]);

void Check(bool bHolds, const char *pszWhat) {
  if (!bHolds) {
    fprintf(stderr, "convert_fuzz: %s\n", pszWhat);
    abort();
  }
}

bool Is_Allowed_Result(int iResult) {
  switch (iResult) {
    case 0:
    case kResultNoConversion:
    case kResultFailed:
    case -ENOMEM:
    case -EILSEQ:
    case -EINVAL:
    case -E2BIG:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pszData, size_t cbData) {
  if (cbData < 3) return 0;
  const char *pszFrom = kSources[pszData[0] % kSourceCount];
  const char *pszTo = kTargets[pszData[1] % kTargetCount];
  const bool bDiscard = (pszData[2] & 1) != 0;
  const string strText(reinterpret_cast<const char *>(pszData + 3), cbData - 3);

  string strOutput = "(before)";
  string strDetected = "(before)";
  const int iResult = Convert_Content(pszFrom, pszTo, bDiscard, strText, strOutput, strDetected);
  Check(Is_Allowed_Result(iResult), "result outside the converter's codes");
  // Four bytes per input byte, and eight for a byte-order mark and the shift
  // back to the initial state.
  Check(strOutput.size() <= 4 * strText.size() + 8 || strOutput == "(before)",
        "output larger than the converter's room");
  if (strText.empty()) {
    Check(iResult == 0 && strOutput.empty() && strDetected == "UTF-8", "empty text");
  }
  if (iResult == 0) {
    Check(strDetected != "(before)" && !strDetected.empty(), "no source encoding reported");
    Check(strDetected != "UTF-16LE" && strDetected != "UTF-16BE", "UTF-16 byte order reported");
  } else if (iResult != kResultNoConversion && iResult != kResultFailed && iResult != -ENOMEM) {
    Check(strOutput.empty(), "output left after a failed conversion");
  }
  return 0;
}

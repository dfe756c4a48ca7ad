// Differential fuzz target: the detector's early answer must be ICU's own.
// Certain_Unicode_Charset names a charset exactly when ICU's best match for
// the sample is one of its Unicode recognisers at a confidence of 100, and
// then names that one; a conversion with detection (which takes the early
// answer) gives what converting from the best match of one full ICU run
// (Detect_Charset) gives.
//
// Input: the file's bytes; the detector sees the first 1023 of them.
#include <unicode/ucsdet.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text-editor/content_operator.h"

namespace {

constexpr size_t kSample = 1023;

bool Is_Unicode_Recogniser(const char *pszName) {
  static const char *const kNames[] = {"UTF-8", "UTF-16BE", "UTF-16LE", "UTF-32BE", "UTF-32LE"};
  for (const char *pszKnown : kNames) {
    if (strcmp(pszKnown, pszName) == 0) return true;
  }
  return false;
}

// ICU's best match for the sample when it is a Unicode recogniser at 100,
// else null.
const char *Icu_Certain_Answer(const char *pData, size_t cbData) {
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector *csd = ucsdet_open(&status);
  if (U_FAILURE(status)) abort();
  ucsdet_setText(csd, pData, static_cast<int32_t>(cbData), &status);
  const UCharsetMatch *match = ucsdet_detect(csd, &status);
  const char *pszAnswer = nullptr;
  if (U_SUCCESS(status) && match != nullptr) {
    const char *pszName = ucsdet_getName(match, &status);
    const int32_t iConfidence = ucsdet_getConfidence(match, &status);
    if (U_FAILURE(status)) abort();
    if (iConfidence > 100) abort();  // the early answer rests on this
    // The recognisers' names are constants that outlive the detector.
    if (iConfidence == 100 && Is_Unicode_Recogniser(pszName)) pszAnswer = pszName;
  }
  ucsdet_close(csd);
  return pszAnswer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
  const std::string strText(reinterpret_cast<const char *>(pData), cbData);
  const size_t cbSample = cbData < kSample ? cbData : kSample;
  if (cbSample != 0) {
    const char *pszOurs = Certain_Unicode_Charset(strText.data(), cbSample);
    const char *pszIcu = Icu_Certain_Answer(strText.data(), cbSample);
    if ((pszOurs == nullptr) != (pszIcu == nullptr) ||
        (pszOurs != nullptr && strcmp(pszOurs, pszIcu) != 0)) {
      fprintf(stderr, "early answer %s, ICU %s\n", pszOurs ? pszOurs : "(none)",
              pszIcu ? pszIcu : "(none)");
      abort();
    }
  }

  Charset_Detection tDetection;
  if (Detect_Charset(strText, 8, tDetection) == -ENOMEM) return 0;
  std::string strDetecting, strReportedDetecting;
  std::string strFromBest, strReportedFromBest;
  const int iDetecting =
      Convert_Content("auto", "UTF-8", true, strText, strDetecting, strReportedDetecting);
  const int iFromBest =
      Convert_Content(tDetection.pszBest != nullptr ? tDetection.pszBest : "UTF-8", "UTF-8", true,
                      strText, strFromBest, strReportedFromBest);
  if (iDetecting != iFromBest || strReportedDetecting != strReportedFromBest ||
      strDetecting != strFromBest) {
    fprintf(stderr, "detecting: %d %s; from %s: %d %s\n", iDetecting, strReportedDetecting.c_str(),
            tDetection.pszBest ? tDetection.pszBest : "(none)", iFromBest,
            strReportedFromBest.c_str());
    abort();
  }
  return 0;
}

// Charset detection: ICU's detector (and its Unicode recognisers computed
// without it) for the charset an open reads a file in, uchardet for a second
// opinion. See detection.h.
#include "text-editor/detection.h"

#include <strings.h>
#include <uchardet.h>
#include <unicode/ucsdet.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "text-editor/detected_charset.h"
#include "text-editor/iconv_owner.h"

using std::string;

namespace TEXT_EDITOR {
namespace {

// Owns one uchardet detector.
class UchardetOwner {
 public:
  UchardetOwner() : ptDetector(uchardet_new()) {}
  UchardetOwner(const UchardetOwner &) = delete;
  UchardetOwner &operator=(const UchardetOwner &) = delete;
  ~UchardetOwner() {
    if (ptDetector != nullptr) uchardet_delete(ptDetector);
  }

  uchardet_t ptDetector;
};

// Owns one ICU charset detector.
class CharsetDetector {
 public:
  explicit CharsetDetector(UErrorCode *pStatus) : ptDetector(ucsdet_open(pStatus)) {}
  CharsetDetector(const CharsetDetector &) = delete;
  CharsetDetector &operator=(const CharsetDetector &) = delete;
  ~CharsetDetector() {
    if (ptDetector != nullptr) ucsdet_close(ptDetector);
  }

  UCharsetDetector *ptDetector;
};

}  // namespace
}  // namespace TEXT_EDITOR

// ---------------------------------------------------------------------------
// ICU's Unicode recognisers, computed as ICU computes them
//
// ICU's detector runs its recognisers in a fixed order, UTF-8, UTF-16BE,
// UTF-16LE, UTF-32BE and UTF-32LE first, keeps every match above 0, and
// sorts the matches by confidence with a stable sort. No confidence passes
// 100, so the first of these five that gives 100 is ICU's best match,
// whatever the recognisers after them give (most of the time is theirs: the
// single-byte charsets' n-gram scoring). Each confidence below is the one
// ICU's recogniser gives for the raw sample; only the question "is it 100"
// is asked of them.

namespace {

// ICU's UTF-8 recogniser: a BOM, and the multi-byte sequences counted as
// valid or invalid by lead byte and trail bytes alone (overlong forms and
// surrogates count as valid; a sequence cut off by the end counts as
// neither).
bool Utf8_Recogniser_Certain(const unsigned char *pszIn, size_t cbIn) {
  const bool bBom = cbIn >= 3 && pszIn[0] == 0xEF && pszIn[1] == 0xBB && pszIn[2] == 0xBF;
  size_t nValid = 0;
  for (size_t i = 0; i < cbIn; ++i) {
    unsigned char c = pszIn[i];
    if ((c & 0x80) == 0) continue;
    int nTrail;
    if ((c & 0xE0) == 0xC0) {
      nTrail = 1;
    } else if ((c & 0xF0) == 0xE0) {
      nTrail = 2;
    } else if ((c & 0xF8) == 0xF0) {
      nTrail = 3;
    } else {
      return false;  // an invalid sequence: 80 at most
    }
    for (;;) {
      ++i;
      if (i >= cbIn) break;
      c = pszIn[i];
      if ((c & 0xC0) != 0x80) return false;
      if (--nTrail == 0) {
        ++nValid;
        break;
      }
    }
  }
  return bBom || nValid > 3;
}

// ICU's UTF-16 recognisers: a BOM (for little-endian, not the start of a
// UTF-32LE BOM), or the first 15 code units, each of 0x20-0xFF or a line
// feed adding 10 to a start of 10 and each NUL taking 10 away, clamped to
// 0-100 and stopping at either end.
bool Utf16_Recogniser_Certain(const unsigned char *pszIn, size_t cbIn, bool bBigEndian) {
  const size_t cbCheck = cbIn > 30 ? 30 : cbIn;
  int iConfidence = 10;
  for (size_t i = 0; i + 1 < cbCheck; i += 2) {
    const unsigned nUnit =
        bBigEndian ? (pszIn[i] << 8) | pszIn[i + 1] : pszIn[i] | (pszIn[i + 1] << 8);
    if (i == 0 && nUnit == 0xFEFF) {
      return bBigEndian || !(cbIn >= 4 && pszIn[2] == 0 && pszIn[3] == 0);
    }
    if (nUnit == 0) {
      iConfidence -= 10;
    } else if ((nUnit >= 0x20 && nUnit <= 0xFF) || nUnit == 0x0A) {
      iConfidence += 10;
    }
    if (iConfidence <= 0) return false;
    if (iConfidence >= 100) return true;
  }
  return false;
}

// ICU's UTF-32 recognisers: the whole units, valid below U+10FFFF and
// outside the surrogates (a unit with its top bit set is invalid); a BOM
// and no invalid unit, or more than three valid units and no invalid one.
bool Utf32_Recogniser_Certain(const unsigned char *pszIn, size_t cbIn, bool bBigEndian) {
  const size_t cbLimit = cbIn / 4 * 4;
  size_t nValid = 0;
  bool bBom = false;
  for (size_t i = 0; i < cbLimit; i += 4) {
    const uint32_t nUnit = bBigEndian
                               ? (static_cast<uint32_t>(pszIn[i]) << 24) | (pszIn[i + 1] << 16) |
                                     (pszIn[i + 2] << 8) | pszIn[i + 3]
                               : (static_cast<uint32_t>(pszIn[i + 3]) << 24) |
                                     (pszIn[i + 2] << 16) | (pszIn[i + 1] << 8) | pszIn[i];
    if (i == 0 && nUnit == 0xFEFF) bBom = true;
    if (nUnit >= 0x10FFFF || (nUnit >= 0xD800 && nUnit <= 0xDFFF)) return false;
    ++nValid;
  }
  return (bBom && cbLimit > 0) || nValid > 3;
}

}  // namespace

const char *Certain_Unicode_Charset(const char *pszSample, size_t cbSample) {
  const auto *pszIn = reinterpret_cast<const unsigned char *>(pszSample);
  if (cbSample == 0) return nullptr;
  if (Utf8_Recogniser_Certain(pszIn, cbSample)) return "UTF-8";
  if (Utf16_Recogniser_Certain(pszIn, cbSample, true)) return "UTF-16BE";
  if (Utf16_Recogniser_Certain(pszIn, cbSample, false)) return "UTF-16LE";
  if (Utf32_Recogniser_Certain(pszIn, cbSample, true)) return "UTF-32BE";
  if (Utf32_Recogniser_Certain(pszIn, cbSample, false)) return "UTF-32LE";
  return nullptr;
}

namespace TEXT_EDITOR {

size_t Detection_Sample_Size(size_t cbText) {
  return cbText < kDetectionSampleSize ? cbText : kDetectionSampleSize;
}

// The charset name of ICU's best match for the sample, or null: the name
// under which libiconv converts those bytes, a constant that outlives the
// detector. Where ICU's answer is certain from its Unicode recognisers
// alone, it is given without running the others.
const char *Detect_Encoding(const char *pData, size_t cbData) {
  const char *pszSample = pData;
  const size_t sample_size = Detection_Sample_Size(cbData);
  if (sample_size == 0) return nullptr;
  const char *pszCertain = Certain_Unicode_Charset(pszSample, sample_size);
  if (pszCertain != nullptr) return Iconv_Name_For_Detected(pszCertain);
  UErrorCode status = U_ZERO_ERROR;
  CharsetDetector oDetector(&status);
  if (U_FAILURE(status) || oDetector.ptDetector == nullptr) return nullptr;
  UCharsetDetector *csd = oDetector.ptDetector;
  ucsdet_setText(csd, pszSample, static_cast<int32_t>(sample_size), &status);
  if (U_FAILURE(status)) return nullptr;
  const UCharsetMatch *match = ucsdet_detect(csd, &status);
  if (U_FAILURE(status) || match == nullptr) return nullptr;
  const char *encoding = ucsdet_getName(match, &status);
  return Iconv_Name_For_Detected(encoding);
}

namespace {

// Whether GNU libiconv converts from the charset into UTF-8.
bool Converter_Opens(const char *pszCharset) {
  const Iconv_Owner oIconv("UTF-8", pszCharset);
  return oIconv.Opened();
}

// uchardet's name for a charset as the program spells it: the spelling of
// the same charset among the names the open reports ("WINDOWS-1251" is
// "windows-1251", "SHIFT_JIS" is "Shift_JIS"), else uchardet's own when the
// converter knows it, else empty. Plain ASCII is no charset of its own.
string Uchardet_Charset_Name(const char *pszName) {
  if (pszName == nullptr || pszName[0] == '\0' || strcasecmp(pszName, "ASCII") == 0) {
    return string();
  }
  for (size_t i = 0; i < kDetectedCharsetCount; ++i) {
    const Detected_Charset &tKnown = kDetectedCharsets[i];
    if (strcasecmp(tKnown.pszDetected, pszName) == 0 || strcasecmp(tKnown.pszIconv, pszName) == 0) {
      return Converter_Opens(tKnown.pszIconv) ? string(tKnown.pszIconv) : string();
    }
  }
  return Converter_Opens(pszName) ? string(pszName) : string();
}

}  // namespace
}  // namespace TEXT_EDITOR

int Detect_Charset(const string &strText, size_t nMaxOthers, Charset_Detection &tDetection) {
  return Detect_Charset(strText.data(), strText.size(), nMaxOthers, tDetection);
}

int Detect_Charset(const char *pData, size_t cbData, size_t nMaxOthers,
                   Charset_Detection &tDetection) {
  using namespace TEXT_EDITOR;
  tDetection.pszBest = nullptr;
  tDetection.vecOthers.clear();
  // The sample a detecting conversion looks at.
  const size_t cbSample = Detection_Sample_Size(cbData);
  if (cbSample == 0) return 0;
  UErrorCode status = U_ZERO_ERROR;
  CharsetDetector oDetector(&status);
  if (U_FAILURE(status) || oDetector.ptDetector == nullptr) return kResultFailed;
  ucsdet_setText(oDetector.ptDetector, pData, static_cast<int32_t>(cbSample), &status);
  int32_t nFound = 0;
  const UCharsetMatch **aMatches = ucsdet_detectAll(oDetector.ptDetector, &nFound, &status);
  if (U_FAILURE(status) || aMatches == nullptr || nFound == 0) return kResultFailed;
  // The best match is the one the text is read in; the others follow it.
  UErrorCode statusBest = U_ZERO_ERROR;
  const char *pszBest = ucsdet_getName(aMatches[0], &statusBest);
  if (U_SUCCESS(statusBest)) tDetection.pszBest = Iconv_Name_For_Detected(pszBest);
  try {
    for (int32_t i = 1; i < nFound && tDetection.vecOthers.size() < nMaxOthers; ++i) {
      UErrorCode statusMatch = U_ZERO_ERROR;
      const char *pszName = Iconv_Name_For_Detected(ucsdet_getName(aMatches[i], &statusMatch));
      const int32_t iConfidence = ucsdet_getConfidence(aMatches[i], &statusMatch);
      if (U_FAILURE(statusMatch) || pszName == nullptr || !Converter_Opens(pszName)) continue;
      bool bSeen = false;
      for (const Charset_Match &tMatch : tDetection.vecOthers) {
        bSeen = bSeen || tMatch.strName == pszName;
      }
      if (!bSeen) {
        tDetection.vecOthers.push_back(Charset_Match{pszName, static_cast<int>(iConfidence)});
      }
    }
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  return 0;
}

int Detect_Charset_Matches(const string &strText, size_t nMax,
                           std::vector<Charset_Match> &vecMatches) {
  vecMatches.clear();
  if (nMax == 0) return 0;
  Charset_Detection tDetection;
  const int iRet = Detect_Charset(strText, nMax, tDetection);
  vecMatches.swap(tDetection.vecOthers);
  return iRet;
}

int Suggest_Charset(const string &strText, string &strCharset) {
  return Suggest_Charset(strText.data(), strText.size(), strCharset);
}

int Suggest_Charset(const char *pData, size_t cbData, string &strCharset) {
  using namespace TEXT_EDITOR;
  strCharset.clear();
  if (cbData == 0) return 0;
  UchardetOwner oDetector;
  if (oDetector.ptDetector == nullptr) return -ENOMEM;
  const size_t cbSample = cbData < kSuggestSampleSize ? cbData : kSuggestSampleSize;
  if (uchardet_handle_data(oDetector.ptDetector, pData, cbSample) != 0) {
    return kResultFailed;
  }
  uchardet_data_end(oDetector.ptDetector);
  try {
    strCharset = Uchardet_Charset_Name(uchardet_get_charset(oDetector.ptDetector));
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  return 0;
}

// The shape of an opened text and the first character a save cannot store.
// See text_details.h.
#include "text-editor/text_details.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/bytes.h"
#include "text-editor/iconv_owner.h"

namespace TEXT_EDITOR {

namespace {

// The C0 controls that text files hold: BEL, BS, TAB, LF, VT, FF, CR, ESC
// (as file(1) tells text from data). Every other byte below 0x20 marks
// binary data.
constexpr uint32_t kTextControls = (1u << 0x07) | (1u << 0x08) | (1u << 0x09) | (1u << 0x0A) |
                                   (1u << 0x0B) | (1u << 0x0C) | (1u << 0x0D) | (1u << 0x1B);

// Whether none of the 8 bytes of the word is below 0x20 (has none of its
// top three bits set).
inline bool Word_Without_Control(uint64_t nWord) {
  return Zero_Bytes(nWord & (kWordOnes * 0xE0)) == 0;
}

// The offset of the first byte below 0x20 from p + i on (p holds cb bytes),
// or cb when there is none: sixteen bytes at a time where the processor can,
// then eight.
size_t Next_Control(const unsigned char *p, size_t cb, size_t i) {
#if defined(__SSE2__)
  const __m128i v1F = _mm_set1_epi8(0x1F);
  for (; cb - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    // A byte of 0x1F or below is the one that min(byte, 0x1F) leaves as it is.
    const int nMask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, v1F), v));
    if (nMask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(nMask)));
  }
#endif
  i += Word_Run(p + i, cb - i, Word_Without_Control);
  for (; i < cb; ++i) {
    if (p[i] < 0x20) return i;
  }
  return cb;
}

// The length of the well-formed UTF-8 sequence at p (at most cb bytes), or
// 0 when the bytes there are not one: no overlong form, no surrogate,
// nothing above U+10FFFF.
size_t Utf8_Sequence_Length(const unsigned char *p, size_t cb) {
  if (cb == 0) return 0;
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t cbSeq = 0;
  unsigned char cMin = 0x80, cMax = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    cbSeq = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    cbSeq = 3;
    if (c == 0xE0) cMin = 0xA0;
    if (c == 0xED) cMax = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    cbSeq = 4;
    if (c == 0xF0) cMin = 0x90;
    if (c == 0xF4) cMax = 0x8F;
  } else {
    return 0;
  }
  if (cb < cbSeq || p[1] < cMin || p[1] > cMax) return 0;
  for (size_t i = 2; i < cbSeq; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return cbSeq;
}

// The byte offset in strText at which converting it into pszTarget stops,
// or strText.size() when all of it converts; negative errno on failure.
long long Stop_Offset(const std::string &strText, const char *pszTarget) {
  Iconv_Owner oIconv(pszTarget, "UTF-8");
  if (!oIconv.Opened()) return errno == ENOMEM ? -ENOMEM : -EINVAL;
  char aOut[16384];
  const char *pszIn = strText.data();
  size_t cbIn = strText.size();
  while (cbIn > 0) {
    char *pszOut = aOut;
    size_t cbOut = sizeof aOut;
    errno = 0;
    if (iconv(oIconv.cd, &pszIn, &cbIn, &pszOut, &cbOut) != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;  // the output is not kept
    if (errno == EILSEQ || errno == EINVAL) break;
    return -errno;
  }
  return static_cast<long long>(pszIn - strText.data());
}

}  // namespace

const char *Line_Ends_Name(Line_Ends eLineEnds) {
  switch (eLineEnds) {
    case Line_Ends::kLf:
      return "LF";
    case Line_Ends::kCrLf:
      return "CRLF";
    case Line_Ends::kCr:
      return "CR";
    case Line_Ends::kMixed:
      return "mixed";
    case Line_Ends::kNone:
      break;
  }
  return "none";
}

Text_Shape Shape_Of_Text(const char *pszText, size_t cbText) {
  Text_Shape tShape;
  const auto *p = reinterpret_cast<const unsigned char *>(pszText);
  tShape.bBom = cbText >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
  // Every byte below 0x20 of UTF-8 text is that control character itself.
  bool bLf = false, bCrLf = false, bCr = false;
  for (size_t i = Next_Control(p, cbText, 0); i < cbText; i = Next_Control(p, cbText, i + 1)) {
    const unsigned char c = p[i];
    if (c == '\n') {
      bLf = true;
    } else if (c == '\r') {
      if (i + 1 < cbText && p[i + 1] == '\n') {
        bCrLf = true;
        ++i;
      } else {
        bCr = true;
      }
    } else if ((kTextControls & (1u << c)) == 0) {
      tShape.bBinary = true;
    }
  }
  const int nKinds = (bLf ? 1 : 0) + (bCrLf ? 1 : 0) + (bCr ? 1 : 0);
  if (nKinds > 1) {
    tShape.eLineEnds = Line_Ends::kMixed;
  } else if (bLf) {
    tShape.eLineEnds = Line_Ends::kLf;
  } else if (bCrLf) {
    tShape.eLineEnds = Line_Ends::kCrLf;
  } else if (bCr) {
    tShape.eLineEnds = Line_Ends::kCr;
  }
  return tShape;
}

int Find_First_Unfit(const std::string &strText, const char *pszEncoding, Unfit_Char &tUnfit) {
  if (pszEncoding == nullptr) return -EINVAL;
  // A save writes "UTF-16" big-endian without a byte-order mark.
  const char *pszTarget = strcmp(pszEncoding, "UTF-16") == 0 ? "UTF-16BE" : pszEncoding;
  const long long iStop = Stop_Offset(strText, pszTarget);
  if (iStop < 0) return static_cast<int>(iStop);
  const size_t cbStop = static_cast<size_t>(iStop);
  if (cbStop >= strText.size()) return 0;

  // Everything before the stop converted, so it is well-formed UTF-8.
  const auto *p = reinterpret_cast<const unsigned char *>(strText.data());
  size_t nLine = 1, nColumn = 1;
  for (size_t i = 0; i < cbStop; ++i) {
    const unsigned char c = p[i];
    if (c == '\r') {
      ++nLine;
      nColumn = 1;
      if (i + 1 < cbStop && p[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      ++nLine;
      nColumn = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++nColumn;
    }
  }
  const size_t cbChar = Utf8_Sequence_Length(p + cbStop, strText.size() - cbStop);
  try {
    if (cbChar == 0) {
      tUnfit.strChar = "\xEF\xBF\xBD";
    } else {
      tUnfit.strChar.assign(strText, cbStop, cbChar);
    }
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  tUnfit.nLine = nLine;
  tUnfit.nColumn = nColumn;
  return 1;
}

}  // namespace TEXT_EDITOR

// The UTF-8 scans in their plain and vectorised forms. See fast_path_utf8.h.
//
// The vectorised forms only pass over text that is certainly well-formed,
// a block of 16 (SSE2) or 32 (AVX2) bytes at a time. Each block is checked
// with the three bytes before it, so a sequence that crosses into a block is
// checked there. At the first block that holds anything wrong, and at the
// last bytes (less than a block), they go back to the start of the sequence
// that crosses into that block and hand the rest to the plain loop, which
// decides every offset and every refusal. For example, in
//   ... 41 E2 | 82 AC 41 ED A0 80 ...     (a block starts after E2)
// the block sees the surrogate ED A0 80; the sequence E2 82 AC starts one
// byte before the block, so the plain loop resumes at E2, passes E2 82 AC
// and 41, and stops at ED: the offset of ED, as the plain loop alone gives.
//
// UTF-8 into ISO-8859-1 checks the whole text before it writes anything
// (the output may overwrite the input), then converts a block at a time.
#include "text-editor/fast_path_utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define TEXT_EDITOR_UTF8_VECTORS 1
#endif

#include "platform/bytes.h"

namespace TEXT_EDITOR {
namespace {

// ---------------------------------------------------------------------------
// The plain loops

// The length of the well-formed UTF-8 prefix of the text; pcpMax receives
// the highest code point in it.
size_t Valid_Utf8_Prefix(const unsigned char *pszText, size_t cbText, uint32_t *pcpMax) {
  size_t i = 0;
  uint32_t cpMax = 0;
  while (i < cbText) {
    i += Ascii_Run(pszText + i, cbText - i);
    if (i >= cbText) break;
    const unsigned char c = pszText[i];
    if (c < 0x80) {
      if (c > cpMax) cpMax = c;
      ++i;
      continue;
    }
    uint32_t cp;
    size_t cbSeq;
    if (c >= 0xC2 && c <= 0xDF) {
      cbSeq = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cbSeq = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cbSeq = 4;
      cp = c & 0x07;
    } else {
      break;
    }
    if (i + cbSeq > cbText) break;
    bool bValid = true;
    for (size_t k = 1; k < cbSeq; ++k) {
      const unsigned char cNext = pszText[i + k];
      if ((cNext & 0xC0) != 0x80) {
        bValid = false;
        break;
      }
      cp = (cp << 6) | (cNext & 0x3F);
    }
    if (!bValid) break;
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((cbSeq == 3 && cp < 0x800) || (cbSeq == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      break;
    }
    if (cp > cpMax) cpMax = cp;
    i += cbSeq;
  }
  *pcpMax = cpMax;
  return i;
}

size_t Plain_Valid_Prefix(const unsigned char *p, size_t cb) {
  uint32_t cpMax = 0;
  return Valid_Utf8_Prefix(p, cb, &cpMax);
}

// Every lead byte of such text is C2 or C3, and the output never passes
// the input.
char *Plain_To_Latin1(const unsigned char *pIn, size_t cbIn, char *pOut) {
  uint32_t cpMax = 0;
  if (Valid_Utf8_Prefix(pIn, cbIn, &cpMax) != cbIn || cpMax > 0xFF) return nullptr;
  size_t i = 0;
  while (i < cbIn) {
    Copy_Word_Run(pIn, cbIn, i, pOut, Ascii_Word);
    if (i >= cbIn) break;
    const unsigned char c = pIn[i];
    if (c < 0x80) {
      *pOut++ = static_cast<char>(c);
      ++i;
    } else {
      *pOut++ = static_cast<char>(((c & 0x03) << 6) | (pIn[i + 1] & 0x3F));
      i += 2;
    }
  }
  return pOut;
}

#if defined(TEXT_EDITOR_UTF8_VECTORS)

// ---------------------------------------------------------------------------
// What the vectorised forms share

// Where the plain loop, run from the start, stands when it comes to offset
// i of a text whose bytes before i were found well-formed, up to a last
// sequence that may run past i: at that sequence's lead byte (up to three
// bytes before i), or at i when no sequence crosses it.
size_t Sequence_Start(const unsigned char *p, size_t i) {
  for (size_t k = 1; k <= 3 && k <= i; ++k) {
    const unsigned char c = p[i - k];
    if (c < 0x80) return i;
    if (c >= 0xC0) {
      const size_t cbSeq = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      return cbSeq > k ? i - k : i;
    }
  }
  return i;
}

// The well-formed prefix of the whole text, the bytes before i having been
// found well-formed.
size_t Finish_Plain(const unsigned char *p, size_t cb, size_t i) {
  const size_t iStart = Sequence_Start(p, i);
  return iStart + Plain_Valid_Prefix(p + iStart, cb - iStart);
}

// The language that UTF-8 into ISO-8859-1 accepts, byte by byte: a
// continuation byte (80-BF) exactly after a lead byte C2 or C3, no other
// byte from C0 up, and no lead byte at the end. It is well-formed UTF-8
// with nothing above U+00FF, which is what the plain loop accepts. Checks
// the bytes from i to the end.
bool Latin1_Tail_Ok(const unsigned char *p, size_t cb, size_t i) {
  for (; i < cb; ++i) {
    const unsigned char c = p[i];
    const bool bAfterLead = i > 0 && (p[i - 1] & 0xFE) == 0xC2;
    if (((c & 0xC0) == 0x80) != bAfterLead) return false;
    if (c >= 0xC0 && (c & 0xFE) != 0xC2) return false;
  }
  return cb == 0 || (p[cb - 1] & 0xFE) != 0xC2;
}

// The plain conversion of the checked text from i on, the byte before i
// being cPrev (0 at the start), which a block may already have dropped if
// it was a lead byte.
char *Latin1_Tail(const unsigned char *pIn, size_t cbIn, size_t i, unsigned char cPrev,
                  char *pOut) {
  if (i < cbIn && (cPrev & 0xFE) == 0xC2) {
    *pOut++ = static_cast<char>(((cPrev & 0x03) << 6) | (pIn[i] & 0x3F));
    ++i;
  }
  while (i < cbIn) {
    const unsigned char c = pIn[i];
    if (c < 0x80) {
      *pOut++ = static_cast<char>(c);
      ++i;
    } else {
      *pOut++ = static_cast<char>(((c & 0x03) << 6) | (pIn[i + 1] & 0x3F));
      i += 2;
    }
  }
  return pOut;
}

// The offset at which the blocks of kBlock bytes from the start stop
// passing pfnOk (which reads kBefore bytes before its block): the first
// block that fails, or the last bytes, fewer than a block. The first block
// is read from a copy with zero bytes before it.
template <size_t kBlock, size_t kBefore, bool (*pfnOk)(const unsigned char *)>
__attribute__((always_inline)) inline size_t Blocks_Passing(const unsigned char *p, size_t cb) {
  if (cb < kBlock) return 0;
  unsigned char aFirst[kBefore + kBlock] = {};
  memcpy(aFirst + kBefore, p, kBlock);
  if (!pfnOk(aFirst + kBefore)) return 0;
  size_t i = kBlock;
  while (cb - i >= kBlock && pfnOk(p + i)) i += kBlock;
  return i;
}

// ---------------------------------------------------------------------------
// SSE2

// Whether the 16 bytes at p, read with the three before them, hold nothing
// wrong: no byte that begins no sequence (C0, C1, F5-FF), a continuation
// byte exactly where the sequences before ask for one, and no second byte
// that makes an overlong form (E0 80-9F, F0 80-8F), a surrogate (ED A0-BF)
// or a code point past U+10FFFF (F4 90-BF). A sequence may run on past the
// block; the next block checks the rest of it.
inline bool Sse2_Block_Ok(const unsigned char *p) {
  const __m128i vByte = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i vPrev3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 3));
  // The block and the three bytes before it all ASCII.
  if (_mm_movemask_epi8(_mm_or_si128(vByte, vPrev3)) == 0) return true;
  const __m128i vPrev1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 1));
  const __m128i vPrev2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 2));
  const __m128i vZero = _mm_setzero_si128();
  // 80-BF are the signed bytes below -64.
  const __m128i vCont = _mm_cmpgt_epi8(_mm_set1_epi8(-64), vByte);
  // Above zero where a lead byte one, two or three bytes before asks for
  // one more continuation byte (at most 0x40: positive as signed bytes).
  const __m128i vAsked =
      _mm_or_si128(_mm_subs_epu8(vPrev1, _mm_set1_epi8(static_cast<char>(0xBF))),
                   _mm_or_si128(_mm_subs_epu8(vPrev2, _mm_set1_epi8(static_cast<char>(0xDF))),
                                _mm_subs_epu8(vPrev3, _mm_set1_epi8(static_cast<char>(0xEF)))));
  __m128i vBad = _mm_xor_si128(_mm_cmpgt_epi8(vAsked, vZero), vCont);
  vBad = _mm_or_si128(vBad, _mm_cmpeq_epi8(_mm_and_si128(vByte, _mm_set1_epi8(-2)),
                                           _mm_set1_epi8(static_cast<char>(0xC0))));
  vBad = _mm_or_si128(
      vBad, _mm_cmpgt_epi8(_mm_subs_epu8(vByte, _mm_set1_epi8(static_cast<char>(0xF4))), vZero));
  // The second bytes that some lead bytes narrow; a byte that is no
  // continuation at all is already wrong.
  const auto fnAfter = [vPrev1](int cLead) {
    return _mm_cmpeq_epi8(vPrev1, _mm_set1_epi8(static_cast<char>(cLead)));
  };
  const auto fnBelow = [vByte](int cLimit) {
    return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(cLimit)), vByte);
  };
  const auto fnFrom = [vByte](int cLimit) {
    return _mm_cmpgt_epi8(vByte, _mm_set1_epi8(static_cast<char>(cLimit - 1)));
  };
  vBad = _mm_or_si128(vBad, _mm_and_si128(fnAfter(0xE0), fnBelow(0xA0)));
  vBad = _mm_or_si128(vBad, _mm_and_si128(fnAfter(0xED), fnFrom(0xA0)));
  vBad = _mm_or_si128(vBad, _mm_and_si128(fnAfter(0xF0), fnBelow(0x90)));
  vBad = _mm_or_si128(vBad, _mm_and_si128(fnAfter(0xF4), fnFrom(0x90)));
  return _mm_movemask_epi8(vBad) == 0;
}

size_t Sse2_Valid_Prefix(const unsigned char *p, size_t cb) {
  if (cb < 16) return Plain_Valid_Prefix(p, cb);
  return Finish_Plain(p, cb, Blocks_Passing<16, 3, Sse2_Block_Ok>(p, cb));
}

// Whether the 16 bytes at p, read with the byte before, keep the language
// of Latin1_Tail_Ok (but for the end).
inline bool Sse2_Latin1_Block_Ok(const unsigned char *p) {
  const __m128i vByte = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i vPrev = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 1));
  if (_mm_movemask_epi8(_mm_or_si128(vByte, vPrev)) == 0) return true;
  const __m128i vNotOne = _mm_set1_epi8(-2);
  const __m128i vC2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i vLead = _mm_cmpeq_epi8(_mm_and_si128(vByte, vNotOne), vC2);
  const __m128i vAfterLead = _mm_cmpeq_epi8(_mm_and_si128(vPrev, vNotOne), vC2);
  const __m128i vCont = _mm_cmpgt_epi8(_mm_set1_epi8(-64), vByte);
  // Wrong: a continuation byte not after a lead byte, or the reverse; a
  // byte from C0 up that is no lead byte (its top bit survives).
  const __m128i vBad = _mm_or_si128(_mm_xor_si128(vCont, vAfterLead),
                                    _mm_andnot_si128(_mm_or_si128(vCont, vLead), vByte));
  return _mm_movemask_epi8(vBad) == 0;
}

bool Sse2_Latin1_Ok(const unsigned char *p, size_t cb) {
  const size_t i = Blocks_Passing<16, 1, Sse2_Latin1_Block_Ok>(p, cb);
  return cb - i < 16 && Latin1_Tail_Ok(p, cb, i);
}

// ASCII blocks are copied whole (not at all where the output has not yet
// fallen behind the input); the bytes of any other block one by one.
char *Sse2_To_Latin1(const unsigned char *pIn, size_t cbIn, char *pOut) {
  if (!Sse2_Latin1_Ok(pIn, cbIn)) return nullptr;
  constexpr size_t kBlock = 16;
  size_t i = 0;
  while (cbIn - i >= kBlock) {
    const __m128i vByte = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pIn + i));
    if (_mm_movemask_epi8(vByte) == 0) {
      if (reinterpret_cast<const unsigned char *>(pOut) != pIn + i) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pOut), vByte);
      }
      pOut += kBlock;
      i += kBlock;
      continue;
    }
    // A character that begins in the block may end one byte past it.
    for (const size_t iEnd = i + kBlock; i < iEnd;) {
      const unsigned char c = pIn[i];
      if (c < 0x80) {
        *pOut++ = static_cast<char>(c);
        ++i;
      } else {
        *pOut++ = static_cast<char>(((c & 0x03) << 6) | (pIn[i + 1] & 0x3F));
        i += 2;
      }
    }
  }
  return Latin1_Tail(pIn, cbIn, i, 0, pOut);
}

// ---------------------------------------------------------------------------
// AVX2

#define TEXT_EDITOR_AVX2 __attribute__((target("avx2")))

// The Sse2_Block_Ok of 32 bytes, by the three table lookups of Keiser and
// Lemire ("Validating UTF-8 in less than one instruction per byte", 2021,
// as simdjson has them): the high and low halves of the byte before and
// the high half of the byte each give a set of the faults that the pair
// may be; a fault of all three is the pair's. A continuation byte after a
// continuation byte is a fault only where no lead byte two or three bytes
// before asks for it.
TEXT_EDITOR_AVX2 inline bool Avx2_Block_Ok(const unsigned char *p) {
  constexpr char kTooShort = 1 << 0;   // a lead byte, then ASCII or a lead byte
  constexpr char kTooLong = 1 << 1;    // ASCII, then a continuation byte
  constexpr char kOverlong3 = 1 << 2;  // E0 80-9F
  constexpr char kTooLarge = 1 << 3;   // F4 90-BF, F5-FF 90-BF
  constexpr char kSurrogate = 1 << 4;  // ED A0-BF
  constexpr char kOverlong2 = 1 << 5;  // C0-C1 80-BF
  constexpr char kLarge1000 = 1 << 6;  // F5-FF 80-8F
  constexpr char kOverlong4 = 1 << 6;  // F0 80-8F
  constexpr char kTwoConts = -128;     // a continuation byte, then another
  constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
  constexpr char kLarge = kCarry | kTooLarge | kLarge1000;
  const __m256i vByte = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i vPrev3 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 3));
  if (_mm256_movemask_epi8(_mm256_or_si256(vByte, vPrev3)) == 0) return true;
  const __m256i vPrev1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 1));
  const __m256i vPrev2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 2));
  const __m256i vNibble = _mm256_set1_epi8(0x0F);
  const __m256i vPrev1High = _mm256_and_si256(_mm256_srli_epi16(vPrev1, 4), vNibble);
  const __m256i vPrev1Low = _mm256_and_si256(vPrev1, vNibble);
  const __m256i vByteHigh = _mm256_and_si256(_mm256_srli_epi16(vByte, 4), vNibble);
  const __m256i vFirstHigh = _mm256_shuffle_epi8(
      _mm256_setr_epi8(
          kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
          kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
          kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kLarge1000 | kOverlong4,
          //
          kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
          kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
          kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kLarge1000 | kOverlong4),
      vPrev1High);
  const __m256i vFirstLow = _mm256_shuffle_epi8(
      _mm256_setr_epi8(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry,
                       kCarry, kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                       kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge,
                       //
                       kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry,
                       kCarry, kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                       kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge),
      vPrev1Low);
  constexpr char kAnyCont = kTooLong | kOverlong2 | kTwoConts;
  const __m256i vSecondHigh = _mm256_shuffle_epi8(
      _mm256_setr_epi8(
          kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
          kAnyCont | kOverlong3 | kLarge1000 | kOverlong4, kAnyCont | kOverlong3 | kTooLarge,
          kAnyCont | kSurrogate | kTooLarge, kAnyCont | kSurrogate | kTooLarge, kTooShort,
          kTooShort, kTooShort, kTooShort,
          //
          kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
          kAnyCont | kOverlong3 | kLarge1000 | kOverlong4, kAnyCont | kOverlong3 | kTooLarge,
          kAnyCont | kSurrogate | kTooLarge, kAnyCont | kSurrogate | kTooLarge, kTooShort,
          kTooShort, kTooShort, kTooShort),
      vByteHigh);
  const __m256i vFaults = _mm256_and_si256(_mm256_and_si256(vFirstHigh, vFirstLow), vSecondHigh);
  // 80 and up where a lead byte E0-FF two bytes before, or F0-FF three
  // bytes before, asks for a third or fourth byte.
  const __m256i vAsked =
      _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(vPrev2, _mm256_set1_epi8(0xE0 - 0x80)),
                                       _mm256_subs_epu8(vPrev3, _mm256_set1_epi8(0xF0 - 0x80))),
                       _mm256_set1_epi8(kTwoConts));
  const __m256i vBad = _mm256_xor_si256(vFaults, vAsked);
  return _mm256_testz_si256(vBad, vBad) != 0;
}

TEXT_EDITOR_AVX2 size_t Avx2_Valid_Prefix(const unsigned char *p, size_t cb) {
  if (cb < 32) return Sse2_Valid_Prefix(p, cb);
  return Finish_Plain(p, cb, Blocks_Passing<32, 3, Avx2_Block_Ok>(p, cb));
}

TEXT_EDITOR_AVX2 inline bool Avx2_Latin1_Block_Ok(const unsigned char *p) {
  const __m256i vByte = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i vPrev = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 1));
  if (_mm256_movemask_epi8(_mm256_or_si256(vByte, vPrev)) == 0) return true;
  const __m256i vNotOne = _mm256_set1_epi8(-2);
  const __m256i vC2 = _mm256_set1_epi8(static_cast<char>(0xC2));
  const __m256i vLead = _mm256_cmpeq_epi8(_mm256_and_si256(vByte, vNotOne), vC2);
  const __m256i vAfterLead = _mm256_cmpeq_epi8(_mm256_and_si256(vPrev, vNotOne), vC2);
  const __m256i vCont = _mm256_cmpgt_epi8(_mm256_set1_epi8(-64), vByte);
  const __m256i vBad = _mm256_or_si256(_mm256_xor_si256(vCont, vAfterLead),
                                       _mm256_andnot_si256(_mm256_or_si256(vCont, vLead), vByte));
  return _mm256_movemask_epi8(vBad) == 0;
}

TEXT_EDITOR_AVX2 bool Avx2_Latin1_Ok(const unsigned char *p, size_t cb) {
  const size_t i = Blocks_Passing<32, 1, Avx2_Latin1_Block_Ok>(p, cb);
  return cb - i < 32 && Latin1_Tail_Ok(p, cb, i);
}

// For each set of the eight bytes of a group to drop (bit j: byte j), the
// shuffle that packs the others at the front (0x80, a zero byte, after
// them), and how many they are.
struct Packing_Table {
  uint64_t aShuffle[256];
  uint8_t aKept[256];
};

constexpr Packing_Table Make_Packing_Table() {
  Packing_Table tTable{};
  for (unsigned nDrop = 0; nDrop < 256; ++nDrop) {
    uint64_t nShuffle = 0;
    unsigned nKept = 0;
    for (unsigned j = 0; j < 8; ++j) {
      if ((nDrop >> j & 1) == 0) nShuffle |= static_cast<uint64_t>(j) << (8 * nKept++);
    }
    for (unsigned j = nKept; j < 8; ++j) nShuffle |= static_cast<uint64_t>(0x80) << (8 * j);
    tTable.aShuffle[nDrop] = nShuffle;
    tTable.aKept[nDrop] = static_cast<uint8_t>(nKept);
  }
  return tTable;
}

constexpr Packing_Table kPacking = Make_Packing_Table();

// Stores the 16 bytes of vHalf at pOut without those that nDrop names (bit
// j: byte j): as two groups of eight, each stored whole, so up to eight
// bytes past the new end are written. Returns the new end.
TEXT_EDITOR_AVX2 inline char *Avx2_Pack_Half(__m128i vHalf, unsigned nDrop, char *pOut) {
  const unsigned nLow = nDrop & 0xFF;
  const unsigned nHigh = nDrop >> 8;
  const __m128i vShuffle =
      _mm_set_epi64x(static_cast<long long>(kPacking.aShuffle[nHigh] + 0x0808080808080808ull),
                     static_cast<long long>(kPacking.aShuffle[nLow]));
  const __m128i vPacked = _mm_shuffle_epi8(vHalf, vShuffle);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(pOut), vPacked);
  pOut += kPacking.aKept[nLow];
  _mm_storel_epi64(reinterpret_cast<__m128i *>(pOut), _mm_unpackhi_epi64(vPacked, vPacked));
  return pOut + kPacking.aKept[nHigh];
}

// A block's character after C2 is its continuation byte itself, after C3
// that byte with bit 6 set; the lead bytes are dropped. Every store ends
// within the block that was read, since the output never passes the input.
TEXT_EDITOR_AVX2 char *Avx2_To_Latin1(const unsigned char *pIn, size_t cbIn, char *pOut) {
  if (!Avx2_Latin1_Ok(pIn, cbIn)) return nullptr;
  constexpr size_t kBlock = 32;
  const __m256i vC3 = _mm256_set1_epi8(static_cast<char>(0xC3));
  const __m256i vNotOne = _mm256_set1_epi8(-2);
  const __m256i vC2 = _mm256_set1_epi8(static_cast<char>(0xC2));
  __m256i vPrevIsC3 = _mm256_setzero_si256();
  unsigned char cPrev = 0;
  size_t i = 0;
  for (; cbIn - i >= kBlock; i += kBlock) {
    const __m256i vByte = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pIn + i));
    cPrev = pIn[i + kBlock - 1];
    if (_mm256_movemask_epi8(vByte) == 0) {
      // All ASCII: the block before ended with no lead byte.
      if (reinterpret_cast<const unsigned char *>(pOut) != pIn + i) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(pOut), vByte);
      }
      pOut += kBlock;
      vPrevIsC3 = _mm256_setzero_si256();
      continue;
    }
    const __m256i vIsC3 = _mm256_cmpeq_epi8(vByte, vC3);
    // Whether the byte before each is C3: vIsC3 moved up one byte, the last
    // of the block before coming in at the bottom.
    const __m256i vAfterC3 =
        _mm256_alignr_epi8(vIsC3, _mm256_permute2x128_si256(vPrevIsC3, vIsC3, 0x21), 15);
    const __m256i vChars =
        _mm256_or_si256(vByte, _mm256_and_si256(vAfterC3, _mm256_set1_epi8(0x40)));
    const unsigned nLeads = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(vByte, vNotOne), vC2)));
    if (nLeads == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(pOut), vChars);
      pOut += kBlock;
    } else {
      pOut = Avx2_Pack_Half(_mm256_castsi256_si128(vChars), nLeads & 0xFFFF, pOut);
      pOut = Avx2_Pack_Half(_mm256_extracti128_si256(vChars, 1), nLeads >> 16, pOut);
    }
    vPrevIsC3 = vIsC3;
  }
  return Latin1_Tail(pIn, cbIn, i, cPrev, pOut);
}

#undef TEXT_EDITOR_AVX2

#endif  // TEXT_EDITOR_UTF8_VECTORS

const Utf8_Scan_Form kForms[] = {
    {"plain", Plain_Valid_Prefix, Plain_To_Latin1},
#if defined(TEXT_EDITOR_UTF8_VECTORS)
    {"sse2", Sse2_Valid_Prefix, Sse2_To_Latin1},
    {"avx2", Avx2_Valid_Prefix, Avx2_To_Latin1},
#endif
};

}  // namespace

const Utf8_Scan_Form *Utf8_Scan_Forms(size_t *pnForms) {
  size_t nForms = 1;
#if defined(TEXT_EDITOR_UTF8_VECTORS)
  nForms = __builtin_cpu_supports("avx2") ? 3 : 2;
#endif
  *pnForms = nForms;
  return kForms;
}

const Utf8_Scan_Form &Utf8_Scan() {
  static const Utf8_Scan_Form *const s_ptForm = [] {
    size_t nForms = 0;
    const Utf8_Scan_Form *ptForms = Utf8_Scan_Forms(&nForms);
    return &ptForms[nForms - 1];
  }();
  return *s_ptForm;
}

}  // namespace TEXT_EDITOR

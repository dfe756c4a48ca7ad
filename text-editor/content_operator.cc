// The Base64 codec, character-encoding detection and conversion, and the
// file reader. The writer lives in content_writer.cc.
#include "text-editor/content_operator.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <uchardet.h>
#include <unicode/ucsdet.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "text-editor/detected_charset.h"
#include "platform/fd_owner.h"

// GNU libiconv's header: it maps iconv_open, iconv, iconvctl and iconv_close
// onto libiconv's own symbols, so the C library's iconv is never linked.
#include <iconv.h>
#if !defined(_LIBICONV_VERSION)
#error "iconv.h must be GNU libiconv's header, not the C library's"
#endif

using std::string;

namespace TEXT_EDITOR {
// The helper classes have internal linkage so that other translation units
// of the program may keep helpers of the same names without clashing.
namespace {

// Owns one iconv conversion descriptor; the failure value of iconv_open is
// never closed.
class iconvWrapper {
 public:
  iconvWrapper() = default;
  iconvWrapper(const iconvWrapper &) = delete;
  iconvWrapper &operator=(const iconvWrapper &) = delete;
  ~iconvWrapper() {
    if (cdCharSet != Failure()) iconv_close(cdCharSet);
  }

  static iconv_t Failure() { return reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1)); }

  iconv_t cdCharSet = Failure();
};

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

namespace {

// ---------------------------------------------------------------------------
// Base64

constexpr char base64_chars[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr unsigned char kNotInAlphabet = 64;

// Sextet value of each character code 0-127: the alphabet maps to 0-63, "="
// to 0 and every other code to 64.
constexpr std::array<unsigned char, 128> Make_Dec_Table() {
  std::array<unsigned char, 128> aTable{};
  for (unsigned char &iEntry : aTable) iEntry = kNotInAlphabet;
  for (unsigned char iValue = 0; iValue < 64; ++iValue) {
    aTable[static_cast<unsigned char>(base64_chars[iValue])] = iValue;
  }
  aTable['='] = 0;
  return aTable;
}
constexpr std::array<unsigned char, 128> base64_dec_table = Make_Dec_Table();

// The encoder writes two characters per 12 bits of input: entry i holds the
// characters for the sextets i >> 6 and i & 63.
struct PairTable {
  char szPairs[4096 * 2];
};
constexpr PairTable Make_Pair_Table() {
  PairTable tTable{};
  for (int iPair = 0; iPair < 4096; ++iPair) {
    tTable.szPairs[iPair * 2] = base64_chars[iPair >> 6];
    tTable.szPairs[iPair * 2 + 1] = base64_chars[iPair & 63];
  }
  return tTable;
}
constexpr PairTable kEncodePairs = Make_Pair_Table();

// The decoder adds one entry per character of a group: the character's
// sextet value already shifted into its place. Every byte value has an entry
// (a code of 128 or more counts as 64, like any character outside the
// alphabet), so no input byte reads outside the tables. Plain addition of the
// entries gives the arithmetic sum of the sextets, carries included.
struct ShiftedDecTables {
  uint32_t aShifted[4][256];
};
constexpr ShiftedDecTables Make_Shifted_Dec_Tables() {
  ShiftedDecTables tTables{};
  for (int iChar = 0; iChar < 256; ++iChar) {
    const uint32_t iValue = iChar < 128 ? base64_dec_table[iChar] : kNotInAlphabet;
    tTables.aShifted[0][iChar] = iValue << 18;
    tTables.aShifted[1][iChar] = iValue << 12;
    tTables.aShifted[2][iChar] = iValue << 6;
    tTables.aShifted[3][iChar] = iValue;
  }
  return tTables;
}
constexpr ShiftedDecTables kDecodeShifted = Make_Shifted_Dec_Tables();

static_assert(sizeof(base64_chars) == 65, "the alphabet carries its terminating NUL");
static_assert(base64_dec_table['A'] == 0 && base64_dec_table['/'] == 63 &&
                  base64_dec_table['='] == 0 && base64_dec_table['*'] == 64,
              "decoding table");

inline uint32_t Decode_Group(const unsigned char *pszGroup) {
  return kDecodeShifted.aShifted[0][pszGroup[0]] + kDecodeShifted.aShifted[1][pszGroup[1]] +
         kDecodeShifted.aShifted[2][pszGroup[2]] + kDecodeShifted.aShifted[3][pszGroup[3]];
}

// Encodes nGroups whole groups of three bytes; returns the end of the
// characters written (four per group).
char *Encode_Groups(const unsigned char *pszInBuf, size_t nGroups, char *pszOutPtr) {
  size_t iGroup = 0;
  // Two groups, 48 bits, at a time.
  for (; iGroup + 2 <= nGroups; iGroup += 2) {
    const uint64_t iBits =
        (static_cast<uint64_t>(pszInBuf[0]) << 40) | (static_cast<uint64_t>(pszInBuf[1]) << 32) |
        (static_cast<uint64_t>(pszInBuf[2]) << 24) | (static_cast<uint64_t>(pszInBuf[3]) << 16) |
        (static_cast<uint64_t>(pszInBuf[4]) << 8) | static_cast<uint64_t>(pszInBuf[5]);
    char szOut[8];
    memcpy(szOut, &kEncodePairs.szPairs[((iBits >> 36) & 0xFFF) * 2], 2);
    memcpy(szOut + 2, &kEncodePairs.szPairs[((iBits >> 24) & 0xFFF) * 2], 2);
    memcpy(szOut + 4, &kEncodePairs.szPairs[((iBits >> 12) & 0xFFF) * 2], 2);
    memcpy(szOut + 6, &kEncodePairs.szPairs[(iBits & 0xFFF) * 2], 2);
    memcpy(pszOutPtr, szOut, 8);
    pszInBuf += 6;
    pszOutPtr += 8;
  }
  for (; iGroup < nGroups; ++iGroup) {
    const uint32_t triple = (static_cast<uint32_t>(pszInBuf[0]) << 16) |
                            (static_cast<uint32_t>(pszInBuf[1]) << 8) | pszInBuf[2];
    memcpy(pszOutPtr, &kEncodePairs.szPairs[(triple >> 12) * 2], 2);
    memcpy(pszOutPtr + 2, &kEncodePairs.szPairs[(triple & 0xFFF) * 2], 2);
    pszInBuf += 3;
    pszOutPtr += 4;
  }
  return pszOutPtr;
}

// A short last block of one or two bytes: the missing bytes count as zero,
// and the characters they alone decide become "=". Nothing for cbRest 0.
char *Encode_Last_Group(const unsigned char *pszInBuf, size_t cbRest, char *pszOutPtr) {
  if (cbRest == 0) return pszOutPtr;
  uint32_t triple = static_cast<uint32_t>(pszInBuf[0]) << 16;
  if (cbRest == 2) triple |= static_cast<uint32_t>(pszInBuf[1]) << 8;
  pszOutPtr[0] = base64_chars[(triple >> 18) & 63];
  pszOutPtr[1] = base64_chars[(triple >> 12) & 63];
  pszOutPtr[2] = cbRest == 2 ? base64_chars[(triple >> 6) & 63] : '=';
  pszOutPtr[3] = '=';
  return pszOutPtr + 4;
}

// Writes the Base64 of a stream of bytes given in pieces of any size through
// a write function, from a buffer of its own: a piece's last one or two bytes
// wait for the next piece, so the characters are those of the whole.
class Base64_Writer {
 public:
  typedef bool (*Write_Function)(void *pContext, const char *pData, size_t cbData);
  Base64_Writer(Write_Function pfnWrite, void *pContext)
      : m_pfnWrite(pfnWrite), m_pContext(pContext) {}

  void Add(const unsigned char *pData, size_t cbData) {
    while (m_cbCarry != 0 && cbData != 0) {
      m_aCarry[m_cbCarry++] = *pData++;
      --cbData;
      if (m_cbCarry == 3) {
        Room(4);
        m_cbOut = static_cast<size_t>(Encode_Groups(m_aCarry, 1, m_szOut + m_cbOut) - m_szOut);
        m_cbCarry = 0;
      }
    }
    while (cbData >= 3) {
      Room(4);
      size_t nGroups = (sizeof m_szOut - m_cbOut) / 4;
      if (nGroups > cbData / 3) nGroups = cbData / 3;
      m_cbOut = static_cast<size_t>(Encode_Groups(pData, nGroups, m_szOut + m_cbOut) - m_szOut);
      pData += nGroups * 3;
      cbData -= nGroups * 3;
    }
    for (; cbData != 0; --cbData) m_aCarry[m_cbCarry++] = *pData++;
  }

  // Writes the last group and what is buffered; false when any write failed.
  bool Finish() {
    Room(4);
    m_cbOut =
        static_cast<size_t>(Encode_Last_Group(m_aCarry, m_cbCarry, m_szOut + m_cbOut) - m_szOut);
    m_cbCarry = 0;
    Flush();
    return m_bOk;
  }

 private:
  void Room(size_t cbNeeded) {
    if (sizeof m_szOut - m_cbOut < cbNeeded) Flush();
  }
  void Flush() {
    if (m_cbOut != 0 && m_bOk && !m_pfnWrite(m_pContext, m_szOut, m_cbOut)) m_bOk = false;
    m_cbOut = 0;
  }

  Write_Function m_pfnWrite;
  void *m_pContext;
  bool m_bOk = true;
  unsigned char m_aCarry[3] = {0, 0, 0};
  size_t m_cbCarry = 0;
  size_t m_cbOut = 0;
  char m_szOut[65536];
};

// ---------------------------------------------------------------------------
// Encoding detection

// The charset name of ICU's best match for the sample, or null: the name
// under which libiconv converts those bytes, a constant that outlives the
// detector. Where ICU's answer is certain from its Unicode recognisers
// alone, it is given without running the others.
const char *Detect_Encoding(const char *pszSample, size_t sample_size) {
  if (sample_size == 0) return nullptr;
  const char *pszCertain = Certain_Unicode_Charset(pszSample, sample_size);
  if (pszCertain != nullptr) return Iconv_Name_For_Detected(pszCertain);
  UErrorCode status = U_ZERO_ERROR;
  TEXT_EDITOR::CharsetDetector oDetector(&status);
  if (U_FAILURE(status) || oDetector.ptDetector == nullptr) return nullptr;
  UCharsetDetector *csd = oDetector.ptDetector;
  ucsdet_setText(csd, pszSample, static_cast<int32_t>(sample_size), &status);
  if (U_FAILURE(status)) return nullptr;
  const UCharsetMatch *match = ucsdet_detect(csd, &status);
  if (U_FAILURE(status) || match == nullptr) return nullptr;
  const char *encoding = ucsdet_getName(match, &status);
  return Iconv_Name_For_Detected(encoding);
}

// Whether GNU libiconv converts from the charset into UTF-8.
bool Converter_Opens(const char *pszCharset) {
  TEXT_EDITOR::iconvWrapper oIconv;
  oIconv.cdCharSet = iconv_open("UTF-8", pszCharset);
  return oIconv.cdCharSet != TEXT_EDITOR::iconvWrapper::Failure();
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

// ---------------------------------------------------------------------------
// Conversions done without iconv
//
// GNU libiconv converts one character at a time through two table lookups
// and two indirect calls, which makes the most common conversions (UTF-8 as
// it is, and ISO-8859-1 to and from UTF-8) several times slower than copying.
// For these the text is converted here instead, but only when the outcome is
// certain to be the one iconv gives: for well-formed UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF) iconv's output is the text's
// own characters, and any other input goes to iconv, which decides the result
// and the discarding of bad sequences.

// The length of the well-formed UTF-8 prefix of the text; pcpMax receives
// the highest code point in it.
size_t Valid_Utf8_Prefix(const unsigned char *pszText, size_t cbText, uint32_t *pcpMax) {
  size_t i = 0;
  uint32_t cpMax = 0;
  while (i < cbText) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= cbText) {
      uint64_t nWord;
      memcpy(&nWord, pszText + i, 8);
      if ((nWord & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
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

// Whether any byte of the word is c.
inline bool Has_Byte(uint64_t nWord, unsigned char c) {
  const uint64_t nX = nWord ^ (0x0101010101010101ull * c);
  return ((nX - 0x0101010101010101ull) & ~nX & 0x8080808080808080ull) != 0;
}

// ISO-8859-1 bytes as UTF-8: returns the end of the output, which has room
// for two bytes per input byte.
char *Latin1_To_Utf8(const unsigned char *pszIn, size_t cbIn, char *pszOut) {
  size_t i = 0;
  while (i < cbIn) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= cbIn) {
      uint64_t nWord;
      memcpy(&nWord, pszIn + i, 8);
      if ((nWord & 0x8080808080808080ull) != 0) break;
      memcpy(pszOut, &nWord, 8);
      pszOut += 8;
      i += 8;
    }
    if (i >= cbIn) break;
    const unsigned char c = pszIn[i++];
    if (c < 0x80) {
      *pszOut++ = static_cast<char>(c);
    } else {
      *pszOut++ = static_cast<char>(0xC0 | (c >> 6));
      *pszOut++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return pszOut;
}

// Well-formed UTF-16 of either byte order (an even length, every surrogate
// in a pair) as UTF-8, the bytes iconv gives for it: returns the end of the
// output, which has room for three bytes per two input bytes, or null when
// the text is not well-formed (iconv then decides what becomes of it).
char *Utf16_To_Utf8(const unsigned char *pszIn, size_t cbIn, bool bBigEndian, char *pszOut) {
  if (cbIn % 2 != 0) return nullptr;
  const size_t iHigh = bBigEndian ? 0 : 1;
  const size_t iLow = 1 - iHigh;
  // The high byte and the top bit of the low byte of every unit: zero for
  // four ASCII units in a row.
  const uint64_t nNotAscii = bBigEndian ? 0x80FF80FF80FF80FFull : 0xFF80FF80FF80FF80ull;
  size_t i = 0;
  while (i < cbIn) {
    while (i + 8 <= cbIn) {
      uint64_t nWord;
      memcpy(&nWord, pszIn + i, 8);
      if ((nWord & nNotAscii) != 0) break;
      pszOut[0] = static_cast<char>(pszIn[i + iLow]);
      pszOut[1] = static_cast<char>(pszIn[i + 2 + iLow]);
      pszOut[2] = static_cast<char>(pszIn[i + 4 + iLow]);
      pszOut[3] = static_cast<char>(pszIn[i + 6 + iLow]);
      pszOut += 4;
      i += 8;
    }
    if (i >= cbIn) break;
    uint32_t cp = (static_cast<uint32_t>(pszIn[i + iHigh]) << 8) | pszIn[i + iLow];
    i += 2;
    if (cp >= 0xD800 && cp < 0xE000) {
      if (cp >= 0xDC00 || i + 2 > cbIn) return nullptr;
      const uint32_t cpLow = (static_cast<uint32_t>(pszIn[i + iHigh]) << 8) | pszIn[i + iLow];
      if (cpLow < 0xDC00 || cpLow >= 0xE000) return nullptr;
      i += 2;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (cpLow - 0xDC00);
      *pszOut++ = static_cast<char>(0xF0 | (cp >> 18));
      *pszOut++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *pszOut++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *pszOut++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x80) {
      *pszOut++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *pszOut++ = static_cast<char>(0xC0 | (cp >> 6));
      *pszOut++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *pszOut++ = static_cast<char>(0xE0 | (cp >> 12));
      *pszOut++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *pszOut++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return pszOut;
}

// Well-formed UTF-8 as UTF-16 of either byte order without a byte-order
// mark, the bytes iconv gives for it, appended to strOut, which already has
// room for two bytes per input byte (the most UTF-16 needs for any UTF-8).
// The output is made in pieces on the stack and appended, so no byte of
// strOut is cleared before it is written. false at the first sequence that
// is not well-formed (an overlong form, a surrogate, past U+10FFFF, cut
// off): iconv then decides the whole text, and strOut is to be dropped.
bool Utf8_To_Utf16(const unsigned char *pszIn, size_t cbIn, bool bBigEndian, string &strOut) {
  constexpr size_t kPiece = 16384;
  // A piece ends after an ASCII block of 16 bytes (32 out) or one character
  // (at most 4 out).
  char szPiece[kPiece + 32];
  size_t cbPiece = 0;
  size_t i = 0;
  const size_t iHigh = bBigEndian ? 0 : 1;
  const size_t iLow = 1 - iHigh;
  while (i < cbIn) {
    if (cbPiece >= kPiece) {
      strOut.append(szPiece, cbPiece);
      cbPiece = 0;
    }
#if defined(__SSE2__)
    if (i + 16 <= cbIn) {
      const __m128i vIn = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pszIn + i));
      if (_mm_movemask_epi8(vIn) == 0) {
        const __m128i vZero = _mm_setzero_si128();
        char *pszDst = szPiece + cbPiece;
        if (bBigEndian) {
          _mm_storeu_si128(reinterpret_cast<__m128i *>(pszDst), _mm_unpacklo_epi8(vZero, vIn));
          _mm_storeu_si128(reinterpret_cast<__m128i *>(pszDst + 16), _mm_unpackhi_epi8(vZero, vIn));
        } else {
          _mm_storeu_si128(reinterpret_cast<__m128i *>(pszDst), _mm_unpacklo_epi8(vIn, vZero));
          _mm_storeu_si128(reinterpret_cast<__m128i *>(pszDst + 16), _mm_unpackhi_epi8(vIn, vZero));
        }
        cbPiece += 32;
        i += 16;
        continue;
      }
    }
#endif
    const unsigned char c = pszIn[i];
    uint32_t cp;
    size_t cbSeq;
    if (c < 0x80) {
      cp = c;
      cbSeq = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cbSeq = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cbSeq = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cbSeq = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (cbSeq > cbIn - i) return false;
    for (size_t k = 1; k < cbSeq; ++k) {
      const unsigned char cNext = pszIn[i + k];
      if ((cNext & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cNext & 0x3Fu);
    }
    if ((cbSeq == 3 && cp < 0x800) || (cbSeq == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += cbSeq;
    char *pszDst = szPiece + cbPiece;
    if (cp < 0x10000) {
      pszDst[iHigh] = static_cast<char>(cp >> 8);
      pszDst[iLow] = static_cast<char>(cp & 0xFF);
      cbPiece += 2;
    } else {
      const uint32_t cpHigh = 0xD800 + ((cp - 0x10000) >> 10);
      const uint32_t cpLow = 0xDC00 + ((cp - 0x10000) & 0x3FF);
      pszDst[iHigh] = static_cast<char>(cpHigh >> 8);
      pszDst[iLow] = static_cast<char>(cpHigh & 0xFF);
      pszDst[2 + iHigh] = static_cast<char>(cpLow >> 8);
      pszDst[2 + iLow] = static_cast<char>(cpLow & 0xFF);
      cbPiece += 4;
    }
  }
  strOut.append(szPiece, cbPiece);
  return true;
}

// 1 for the name "UTF-16BE", 0 for "UTF-16LE", -1 for any other.
int Utf16_Order(const char *pszName) {
  if (strcmp(pszName, "UTF-16BE") == 0) return 1;
  if (strcmp(pszName, "UTF-16LE") == 0) return 0;
  return -1;
}

// Shift_JIS, read or written one character at a time through tables that
// hold GNU libiconv's own answer for each character the text uses: the
// conversion asks libiconv once per distinct character (a strict descriptor,
// without discard) and copies its bytes from then on. Shift_JIS is
// stateless and each character's bytes do not depend on its neighbours, so
// the text is what libiconv gives for the whole. Anything libiconv refuses
// for one character (a byte it does not know, a lone lead byte, a character
// Shift_JIS lacks) ends the fast road, and the whole text goes to libiconv,
// which decides the result and what is discarded.
class Sjis_Tables {
 public:
  Sjis_Tables(const char *pszTo, const char *pszFrom) {
    m_oIconv.cdCharSet = iconv_open(pszTo, pszFrom);
  }
  Sjis_Tables(const Sjis_Tables &) = delete;
  Sjis_Tables &operator=(const Sjis_Tables &) = delete;

  // Room for 65536 entries, zero-filled and touched only where used.
  bool Ready() {
    return m_oIconv.cdCharSet != TEXT_EDITOR::iconvWrapper::Failure() &&
           m_oEntries.Allocate(65536 * sizeof(uint32_t), true);
  }

  // The entry for a key: the length of the converted character in the top
  // byte, its bytes from the low byte up; 0 when libiconv refuses it.
  // cbMaxOut is the most bytes the character may become.
  uint32_t Entry(uint32_t idKey, const char *pSeq, size_t cbSeq, size_t cbMaxOut) {
    uint32_t *pEntries = reinterpret_cast<uint32_t *>(m_oEntries.pData);
    if (pEntries[idKey] != 0) return pEntries[idKey];
    char szOut[8];
    char *pszOut = szOut;
    size_t cbOut = sizeof szOut;
    const char *pszIn = pSeq;
    size_t cbIn = cbSeq;
    iconv_t cd = m_oIconv.cdCharSet;
    if (iconv(cd, &pszIn, &cbIn, &pszOut, &cbOut) == static_cast<size_t>(-1) || cbIn != 0) {
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      return 0;
    }
    const size_t cbDone = sizeof szOut - cbOut;
    if (cbDone == 0 || cbDone > cbMaxOut) return 0;
    uint32_t iEntry = static_cast<uint32_t>(cbDone) << 24;
    for (size_t i = 0; i < cbDone; ++i) {
      iEntry |= static_cast<uint32_t>(static_cast<unsigned char>(szOut[i])) << (8 * i);
    }
    pEntries[idKey] = iEntry;
    return iEntry;
  }

 private:
  TEXT_EDITOR::iconvWrapper m_oIconv;
  Byte_Buffer m_oEntries;
};

// The number of characters of UTF-8 text that starts with a lead byte.
inline size_t Utf8_Length(unsigned char c) {
  return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

// Copies the run of ASCII at pszIn + i, eight bytes at a time, where
// Shift_JIS and UTF-8 agree: every ASCII byte but 0x5C and 0x7E, which
// Shift_JIS reads as the yen sign and the overline. Moves i and pszOut past
// what it copied.
inline void Copy_Sjis_Ascii_Run(const unsigned char *pszIn, size_t cbIn, size_t &i, char *&pszOut) {
  while (i + 8 <= cbIn) {
    uint64_t nWord;
    memcpy(&nWord, pszIn + i, 8);
    if ((nWord & 0x8080808080808080ull) != 0 || Has_Byte(nWord, 0x5C) || Has_Byte(nWord, 0x7E)) {
      return;
    }
    memcpy(pszOut, &nWord, 8);
    pszOut += 8;
    i += 8;
  }
}

// Shift_JIS as UTF-8, or null when libiconv must decide. The output has room
// for three bytes per input byte and one more.
char *Sjis_To_Utf8(const unsigned char *pszIn, size_t cbIn, char *pszOut) {
  Sjis_Tables oTables("UTF-8", "Shift_JIS");
  if (!oTables.Ready()) return nullptr;
  size_t i = 0;
  while (i < cbIn) {
    Copy_Sjis_Ascii_Run(pszIn, cbIn, i, pszOut);
    if (i >= cbIn) break;
    const unsigned char c = pszIn[i];
    const bool bLead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    uint32_t iEntry;
    if (bLead) {
      if (i + 2 > cbIn) return nullptr;
      iEntry = oTables.Entry((static_cast<uint32_t>(c) << 8) | pszIn[i + 1],
                             reinterpret_cast<const char *>(pszIn + i), 2, 3);
      i += 2;
    } else {
      iEntry = oTables.Entry(c, reinterpret_cast<const char *>(pszIn + i), 1, 3);
      i += 1;
    }
    if (iEntry == 0) return nullptr;
    const size_t cbChar = iEntry >> 24;
    // One character, as the key was read: not two that libiconv saw in it.
    if (Utf8_Length(static_cast<unsigned char>(iEntry & 0xFF)) != cbChar) return nullptr;
    memcpy(pszOut, &iEntry, 4);  // little-endian: the bytes in order
    pszOut += cbChar;
  }
  return pszOut;
}

// Well-formed UTF-8 as Shift_JIS, appended to strOut, which already has room
// for two bytes per input byte (the most Shift_JIS needs for any UTF-8).
// The output is made in pieces on the stack and appended, so no byte of
// strOut is cleared before it is written. false when libiconv must decide,
// and strOut is then to be dropped.
bool Utf8_To_Sjis(const unsigned char *pszIn, size_t cbIn, string &strOut) {
  Sjis_Tables oTables("Shift_JIS", "UTF-8");
  if (!oTables.Ready()) return false;
  constexpr size_t kPiece = 16384;
  char szPiece[kPiece];
  char *pszOut = szPiece;
  size_t i = 0;
  while (i < cbIn) {
    // Room for an ASCII run of as many bytes as are left in the piece, or
    // for one character (two bytes at most).
    size_t cbRoom = static_cast<size_t>(szPiece + kPiece - pszOut);
    if (cbRoom < 8) {
      strOut.append(szPiece, static_cast<size_t>(pszOut - szPiece));
      pszOut = szPiece;
      cbRoom = kPiece;
    }
    Copy_Sjis_Ascii_Run(pszIn, cbIn - i < cbRoom ? cbIn : i + cbRoom, i, pszOut);
    if (i >= cbIn) break;
    if (static_cast<size_t>(szPiece + kPiece - pszOut) < 8) continue;
    const unsigned char c = pszIn[i];
    const size_t cbSeq = Utf8_Length(c);
    if (cbSeq == 4 || i + cbSeq > cbIn) return false;  // beyond the BMP: no Shift_JIS
    uint32_t cp = cbSeq == 1 ? c : cbSeq == 2 ? (c & 0x1Fu) : (c & 0x0Fu);
    for (size_t k = 1; k < cbSeq; ++k) cp = (cp << 6) | (pszIn[i + k] & 0x3Fu);
    const uint32_t iEntry = oTables.Entry(cp, reinterpret_cast<const char *>(pszIn + i), cbSeq, 2);
    if (iEntry == 0) return false;
    const size_t cbChar = iEntry >> 24;
    memcpy(pszOut, &iEntry, 4);
    pszOut += cbChar;
    i += cbSeq;
  }
  strOut.append(szPiece, static_cast<size_t>(pszOut - szPiece));
  return true;
}

// Points oOut at the output it owns; true.
bool Own_Output(Converted_Bytes &oOut) {
  oOut.pData = oOut.strOwned.data();
  oOut.cbData = oOut.strOwned.size();
  return true;
}

// Converts the cbText bytes at pText without iconv when the pair of names
// and the text allow it, into oOut: where they lie when the output is never
// longer (UTF-8 as it is, ISO-8859-1), else into oOut.strOwned. false
// leaves both untouched for iconv.
bool Convert_Without_Iconv(const char *pszSource, const char *pszTarget, char *pText, size_t cbText,
                           Converted_Bytes &oOut) {
  string &strOutput = oOut.strOwned;
  const bool bFromUtf8 = strcmp(pszSource, "UTF-8") == 0;
  const bool bFromLatin1 = strcmp(pszSource, "ISO-8859-1") == 0;
  const bool bToUtf8 = strcmp(pszTarget, "UTF-8") == 0;
  const bool bToLatin1 = strcmp(pszTarget, "ISO-8859-1") == 0;
  const auto *pszIn = reinterpret_cast<const unsigned char *>(pText);
  // The output of the roads that make one of their own.
  oOut.pData = strOutput.data();
  oOut.cbData = 0;

  if (bFromLatin1 && bToUtf8) {
    size_t cbOut = cbText;
    for (size_t i = 0; i < cbText; ++i) cbOut += pszIn[i] >> 7;
    string strOut(cbOut, '\0');
    Latin1_To_Utf8(pszIn, cbText, &strOut[0]);
    strOutput.swap(strOut);
    return Own_Output(oOut);
  }
  const int iUtf16 = Utf16_Order(pszSource);
  if (iUtf16 >= 0 && bToUtf8) {
    string strOut(cbText / 2 * 3, '\0');
    char *pszEnd = Utf16_To_Utf8(pszIn, cbText, iUtf16 == 1, &strOut[0]);
    if (pszEnd == nullptr) return false;
    strOut.resize(static_cast<size_t>(pszEnd - strOut.data()));
    strOutput.swap(strOut);
    return Own_Output(oOut);
  }
  const int iToUtf16 = Utf16_Order(pszTarget);
  if (bFromUtf8 && iToUtf16 >= 0) {
    if (cbText > SIZE_MAX / 2) return false;
    string strOut;
    strOut.reserve(cbText * 2);
    if (!Utf8_To_Utf16(pszIn, cbText, iToUtf16 == 1, strOut)) return false;
    strOutput.swap(strOut);
    return Own_Output(oOut);
  }
  const bool bFromSjis = strcmp(pszSource, "Shift_JIS") == 0;
  if (bFromSjis && bToUtf8) {
    string strOut(cbText * 3 + 1, '\0');
    char *pszEnd = Sjis_To_Utf8(pszIn, cbText, &strOut[0]);
    if (pszEnd == nullptr) return false;
    strOut.resize(static_cast<size_t>(pszEnd - strOut.data()));
    strOutput.swap(strOut);
    return Own_Output(oOut);
  }
  if (bFromUtf8 && strcmp(pszTarget, "Shift_JIS") == 0) {
    uint32_t cpIgnored = 0;
    if (Valid_Utf8_Prefix(pszIn, cbText, &cpIgnored) != cbText) return false;
    if (cbText > SIZE_MAX / 2) return false;
    string strOut;
    strOut.reserve(cbText * 2);
    if (!Utf8_To_Sjis(pszIn, cbText, strOut)) return false;
    strOutput.swap(strOut);
    return Own_Output(oOut);
  }
  if (!bFromUtf8 || !(bToUtf8 || bToLatin1)) return false;

  uint32_t cpMax = 0;
  if (Valid_Utf8_Prefix(pszIn, cbText, &cpMax) != cbText) return false;
  if (bToUtf8) {
    oOut.pData = pText;
    oOut.cbData = cbText;
    return true;
  }
  if (cpMax > 0xFF) return false;
  // Well-formed with nothing above U+00FF: every lead byte is C2 or C3, and
  // the text is converted where it lies, the output never passing the input.
  char *pszOut = pText;
  size_t i = 0;
  while (i < cbText) {
    while (i + 8 <= cbText) {
      uint64_t nWord;
      memcpy(&nWord, pszIn + i, 8);
      if ((nWord & 0x8080808080808080ull) != 0) break;
      memmove(pszOut, pszIn + i, 8);
      pszOut += 8;
      i += 8;
    }
    if (i >= cbText) break;
    const unsigned char c = pszIn[i];
    if (c < 0x80) {
      *pszOut++ = static_cast<char>(c);
      ++i;
    } else {
      *pszOut++ = static_cast<char>(((c & 0x03) << 6) | (pszIn[i + 1] & 0x3F));
      i += 2;
    }
  }
  oOut.pData = pText;
  oOut.cbData = static_cast<size_t>(pszOut - pText);
  return true;
}

constexpr size_t kSampleSize = 1024;
// Output room beyond four bytes per input byte: a byte-order mark (at most
// four bytes) and the shift back to the initial state (at most four).
constexpr size_t kOutputSlack = 8;

}  // namespace

namespace TEXT_EDITOR {
bool Is_Utf8(const char *pszText, size_t cbText) {
  uint32_t cpMax = 0;
  return Valid_Utf8_Prefix(reinterpret_cast<const unsigned char *>(pszText), cbText, &cpMax) ==
         cbText;
}
}  // namespace TEXT_EDITOR

string TXT_Base64_Encode(const string &strInput) {
  string strEncoded;
  const size_t cbInput = strInput.size();
  if (cbInput == 0) return strEncoded;
  const size_t cbEncode = (cbInput + 2) / 3 * 4;
  try {
    strEncoded.resize(cbEncode);
  } catch (const std::exception &) {
    // No memory for the text: an empty result for a non-empty input.
    return string();
  }
  const unsigned char *pszInBuf = reinterpret_cast<const unsigned char *>(strInput.data());
  const size_t nGroups = cbInput / 3;
  char *pszOutPtr = Encode_Groups(pszInBuf, nGroups, &strEncoded[0]);
  Encode_Last_Group(pszInBuf + nGroups * 3, cbInput - nGroups * 3, pszOutPtr);
  return strEncoded;
}

string TXT_Base64_Decode(const string &strInput) {
  return TXT_Base64_Decode(strInput.data(), strInput.size());
}

namespace {

// The number of bytes that Decode_Base64_Into gives for the input: 0 when
// its length is not a multiple of 4. Only the last two characters of the
// whole input shorten the output.
size_t Decoded_Size(const char *pszInput, size_t cbInput) {
  if (cbInput % 4 != 0 || cbInput == 0) return 0;
  size_t cdDecode = cbInput / 4 * 3;
  if (pszInput[cbInput - 1] == '=') --cdDecode;
  if (pszInput[cbInput - 2] == '=') --cdDecode;
  return cdDecode;
}

// Decodes cbInput characters (a non-zero multiple of 4) into cdDecode
// bytes, their Decoded_Size, at pszOut. pszOut may be pszInput itself: each
// group's characters are read before its bytes are written, and the bytes
// never pass the characters still to be read.
void Decode_Base64_Into(const char *pszInput, size_t cbInput, size_t cdDecode,
                        unsigned char *pszOut) {
  const unsigned char *pszInBuf = reinterpret_cast<const unsigned char *>(pszInput);
  unsigned char *pszOutPtr = pszOut;
  const size_t nGroups = cbInput / 4;
  size_t iGroup = 0;
  // Two groups at a time, all but the last group of the input.
  for (; iGroup + 2 < nGroups; iGroup += 2) {
    const uint32_t iFirst = Decode_Group(pszInBuf);
    const uint32_t iSecond = Decode_Group(pszInBuf + 4);
    const unsigned char szBytes[6] = {
        static_cast<unsigned char>(iFirst >> 16), static_cast<unsigned char>(iFirst >> 8),
        static_cast<unsigned char>(iFirst),       static_cast<unsigned char>(iSecond >> 16),
        static_cast<unsigned char>(iSecond >> 8), static_cast<unsigned char>(iSecond)};
    memcpy(pszOutPtr, szBytes, 6);
    pszInBuf += 8;
    pszOutPtr += 6;
  }
  for (; iGroup + 1 < nGroups; ++iGroup) {
    const uint32_t triple = Decode_Group(pszInBuf);
    pszOutPtr[0] = static_cast<unsigned char>(triple >> 16);
    pszOutPtr[1] = static_cast<unsigned char>(triple >> 8);
    pszOutPtr[2] = static_cast<unsigned char>(triple);
    pszInBuf += 4;
    pszOutPtr += 3;
  }

  // The last group gives the one to three bytes that are still missing.
  const uint32_t triple = Decode_Group(pszInBuf);
  const size_t cbLast = cdDecode - (nGroups - 1) * 3;
  pszOutPtr[0] = static_cast<unsigned char>(triple >> 16);
  if (cbLast > 1) pszOutPtr[1] = static_cast<unsigned char>(triple >> 8);
  if (cbLast > 2) pszOutPtr[2] = static_cast<unsigned char>(triple);
}

}  // namespace

string TXT_Base64_Decode(const char *pszInput, size_t cbInput) {
  string strDecoded;
  const size_t cdDecode = Decoded_Size(pszInput, cbInput);
  if (cdDecode == 0) return strDecoded;
  try {
    strDecoded.resize(cdDecode);
  } catch (const std::exception &) {
    // No memory for the bytes: an empty result although the input length is
    // a multiple of 4.
    return string();
  }
  Decode_Base64_Into(pszInput, cbInput, cdDecode,
                     reinterpret_cast<unsigned char *>(&strDecoded[0]));
  return strDecoded;
}

size_t TXT_Base64_Decode_In_Place(char *pData, size_t cbData) {
  const size_t cdDecode = Decoded_Size(pData, cbData);
  if (cdDecode != 0) {
    Decode_Base64_Into(pData, cbData, cdDecode, reinterpret_cast<unsigned char *>(pData));
  }
  return cdDecode;
}

namespace {

// The names and the iconv descriptor of one conversion, and the encoding
// it reports.
struct Conversion {
  const char *pszSource = nullptr;
  const char *pszTarget = nullptr;
  TEXT_EDITOR::iconvWrapper oIconv;
};

// Detects the source when asked, reports it, and opens iconv for the pair:
// the steps every conversion of a non-empty text takes before any byte is
// converted.
int Begin_Conversion(const char *pszEncodingFrom, const char *pszEncodingTo, bool bDiscardILSEQ,
                     const char *pData, size_t cbData, Conversion &oConv,
                     string &strEncodeDetected) {
  const char *pszSource = pszEncodingFrom;
  if (pszEncodingFrom == nullptr || pszEncodingFrom[0] == '\0' ||
      strcmp(pszEncodingFrom, "auto") == 0) {
    // The detector sees the first min(length, 1023) bytes.
    const char *pszFileEncoding =
        Detect_Encoding(pData, cbData < kSampleSize - 1 ? cbData : kSampleSize - 1);
    pszSource = pszFileEncoding != nullptr ? pszFileEncoding : "UTF-8";
  }

  // Either UTF-16 byte order is reported as "UTF-16"; the conversion still
  // uses the exact name.
  if (strcmp(pszSource, "UTF-16LE") == 0 || strcmp(pszSource, "UTF-16BE") == 0) {
    strEncodeDetected = "UTF-16";
  } else {
    strEncodeDetected = pszSource;
  }

  // UTF-16 output is big-endian without a byte-order mark.
  const char *pszTarget = strcmp(pszEncodingTo, "UTF-16") == 0 ? "UTF-16BE" : pszEncodingTo;

  errno = 0;
  oConv.oIconv.cdCharSet = iconv_open(pszTarget, pszSource);
  if (oConv.oIconv.cdCharSet == TEXT_EDITOR::iconvWrapper::Failure()) {
    return errno == ENOMEM ? -ENOMEM : kResultNoConversion;
  }
  if (bDiscardILSEQ) {
    int discard_ilseq = 1;
    if (iconvctl(oConv.oIconv.cdCharSet, ICONV_SET_DISCARD_ILSEQ, &discard_ilseq) != 0) {
      return kResultFailed;
    }
  }
  oConv.pszSource = pszSource;
  oConv.pszTarget = pszTarget;
  return 0;
}

// Converts the text with iconv into oOut, whose room is fixed: four bytes per
// input byte (UTF-32 of ASCII text), and a few more for a byte-order mark and
// the bytes that return a stateful encoding to its initial state. A
// conversion that needs more stops with E2BIG. The room is zero-filled
// memory straight from the kernel, so only what is written becomes resident.
int Convert_With_Iconv(Conversion &oConv, bool bDiscardILSEQ, const char *pData, size_t cbData,
                       Byte_Buffer &oOut) {
  size_t cbInLength = cbData;
  if (cbInLength > (SIZE_MAX - kOutputSlack) / 4) return -ENOMEM;
  const size_t cbRoom = 4 * cbInLength + kOutputSlack;
  size_t cbOutLength = cbRoom;
  if (!oOut.Allocate(cbRoom, true)) return -ENOMEM;
  char *pszOutPtr = oOut.pData;
  const char *pszInBuf = pData;

  while (cbInLength != 0) {
    errno = 0;
    if (iconv(oConv.oIconv.cdCharSet, &pszInBuf, &cbInLength, &pszOutPtr, &cbOutLength) ==
        static_cast<size_t>(-1)) {
      if (bDiscardILSEQ && errno == EINVAL) {
        // An incomplete sequence at the end of the input: skip a byte.
        ++pszInBuf;
        --cbInLength;
        errno = 0;
        continue;
      }
      return -errno;
    }
  }
  // A stateful encoding (UTF-7, the ISO-2022 family) ends in its initial
  // state: without this the last characters, or the final shift back,
  // would be missing.
  errno = 0;
  if (iconv(oConv.oIconv.cdCharSet, nullptr, nullptr, &pszOutPtr, &cbOutLength) ==
      static_cast<size_t>(-1)) {
    return -errno;
  }
  oOut.cbData = cbRoom - cbOutLength;
  return 0;
}

}  // namespace

int Convert_Content_In_Place(const char *pszEncodingFrom, const char *pszEncodingTo,
                             bool bDiscardILSEQ, char *pText, size_t cbText, Converted_Bytes &oOut,
                             string &strEncodeDetected) {
  oOut.pData = nullptr;
  oOut.cbData = 0;
  try {
    if (cbText == 0) {
      oOut.pData = pText;
      strEncodeDetected = "UTF-8";
      return 0;
    }
    Conversion oConv;
    int iRet = Begin_Conversion(pszEncodingFrom, pszEncodingTo, bDiscardILSEQ, pText, cbText, oConv,
                                strEncodeDetected);
    if (iRet < 0) return iRet;
    oOut.pData = pText;
    if (Convert_Without_Iconv(oConv.pszSource, oConv.pszTarget, pText, cbText, oOut)) return 0;
    iRet = Convert_With_Iconv(oConv, bDiscardILSEQ, pText, cbText, oOut.oOwned);
    if (iRet < 0) return iRet;
    oOut.pData = oOut.oOwned.pData;
    oOut.cbData = oOut.oOwned.cbData;
    return 0;
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
}

int Convert_Content(const char *pszEncodingFrom, const char *pszEncodingTo, bool bDiscardILSEQ,
                    string strText, string &strOutput, string &strEncodeDetected) {
  Converted_Bytes oOut;
  int iRet = Convert_Content_In_Place(pszEncodingFrom, pszEncodingTo, bDiscardILSEQ, &strText[0],
                                      strText.size(), oOut, strEncodeDetected);
  if (iRet < 0) {
    // A conversion that had begun leaves no output.
    if (oOut.pData != nullptr) strOutput.clear();
    return iRet;
  }
  try {
    if (oOut.pData == strText.data()) {
      strText.resize(oOut.cbData);
      strOutput.swap(strText);
    } else if (oOut.pData == oOut.strOwned.data()) {
      strOutput.swap(oOut.strOwned);
    } else {
      strOutput.assign(oOut.pData, oOut.cbData);
    }
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  return 0;
}

int Detect_Charset(const string &strText, size_t nMaxOthers, Charset_Detection &tDetection) {
  tDetection.pszBest = nullptr;
  tDetection.vecOthers.clear();
  // The sample Convert_Content detects on: the first min(length, 1023)
  // bytes.
  const size_t cbSample = strText.size() < kSampleSize - 1 ? strText.size() : kSampleSize - 1;
  if (cbSample == 0) return 0;
  UErrorCode status = U_ZERO_ERROR;
  TEXT_EDITOR::CharsetDetector oDetector(&status);
  if (U_FAILURE(status) || oDetector.ptDetector == nullptr) return kResultFailed;
  ucsdet_setText(oDetector.ptDetector, strText.data(), static_cast<int32_t>(cbSample), &status);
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
  strCharset.clear();
  if (strText.empty()) return 0;
  TEXT_EDITOR::UchardetOwner oDetector;
  if (oDetector.ptDetector == nullptr) return -ENOMEM;
  const size_t cbSample = strText.size() < kSuggestSampleSize ? strText.size() : kSuggestSampleSize;
  if (uchardet_handle_data(oDetector.ptDetector, strText.data(), cbSample) != 0) {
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

string File_Version(const struct stat &tStat) {
  const unsigned long long aFields[] = {
      static_cast<unsigned long long>(tStat.st_dev),
      static_cast<unsigned long long>(tStat.st_ino),
      static_cast<unsigned long long>(tStat.st_size),
      static_cast<unsigned long long>(tStat.st_mtim.tv_sec) * 1000000000ull +
          static_cast<unsigned long long>(tStat.st_mtim.tv_nsec),
      static_cast<unsigned long long>(tStat.st_ctim.tv_sec) * 1000000000ull +
          static_cast<unsigned long long>(tStat.st_ctim.tv_nsec),
  };
  // Each field in lower-case hexadecimal, joined by "-".
  char szVersion[5 * 17];
  size_t cbVersion = 0;
  for (unsigned long long nField : aFields) {
    int cbField = snprintf(szVersion + cbVersion, sizeof szVersion - cbVersion,
                           cbVersion == 0 ? "%llx" : "-%llx", nField);
    if (cbField < 0) return string();
    cbVersion += static_cast<size_t>(cbField);
  }
  return string(szVersion, cbVersion);
}

bool Byte_Buffer::Allocate(size_t cbRoom, bool bZeroed) {
  Reset();
  // One byte at least, so that an empty block is not taken for no memory.
  const size_t cbAsk = cbRoom == 0 ? 1 : cbRoom;
  pData = static_cast<char *>(bZeroed ? calloc(cbAsk, 1) : malloc(cbAsk));
  return pData != nullptr;
}

void Byte_Buffer::Reset() {
  free(pData);
  pData = nullptr;
  cbData = 0;
}

void Byte_Buffer::Swap(Byte_Buffer &oOther) {
  std::swap(pData, oOther.pData);
  std::swap(cbData, oOther.cbData);
}

int Open_Text::Prepare(const char *pszEncodingFrom, Byte_Buffer &oFile, string &strEncodeDetected) {
  m_oBytes.Reset();
  m_bLatin1 = false;
  try {
    if (oFile.cbData == 0) {
      strEncodeDetected = "UTF-8";
      oFile.Reset();
      return 0;
    }
    Conversion oConv;
    int iRet = Begin_Conversion(pszEncodingFrom, "UTF-8", true, oFile.pData, oFile.cbData, oConv,
                                strEncodeDetected);
    if (iRet < 0) return iRet;
    const auto *pszIn = reinterpret_cast<const unsigned char *>(oFile.pData);
    uint32_t cpMax = 0;
    if (strcmp(oConv.pszTarget, "UTF-8") == 0) {
      if (strcmp(oConv.pszSource, "ISO-8859-1") == 0) {
        m_oBytes.Swap(oFile);
        m_bLatin1 = true;
        return 0;
      }
      if (strcmp(oConv.pszSource, "UTF-8") == 0 &&
          Valid_Utf8_Prefix(pszIn, oFile.cbData, &cpMax) == oFile.cbData) {
        m_oBytes.Swap(oFile);
        return 0;
      }
    }
    Byte_Buffer oOut;
    if (strcmp(oConv.pszSource, "Shift_JIS") == 0 && strcmp(oConv.pszTarget, "UTF-8") == 0) {
      if (!oOut.Allocate(oFile.cbData * 3 + 1)) return -ENOMEM;
      char *pszEnd = Sjis_To_Utf8(pszIn, oFile.cbData, oOut.pData);
      if (pszEnd != nullptr) {
        oOut.cbData = static_cast<size_t>(pszEnd - oOut.pData);
        oFile.Reset();
        m_oBytes.Swap(oOut);
        return 0;
      }
    }
    const int iUtf16 = Utf16_Order(oConv.pszSource);
    if (iUtf16 >= 0 && strcmp(oConv.pszTarget, "UTF-8") == 0) {
      if (!oOut.Allocate(oFile.cbData / 2 * 3)) return -ENOMEM;
      char *pszEnd = Utf16_To_Utf8(pszIn, oFile.cbData, iUtf16 == 1, oOut.pData);
      if (pszEnd != nullptr) {
        oOut.cbData = static_cast<size_t>(pszEnd - oOut.pData);
        oFile.Reset();
        m_oBytes.Swap(oOut);
        return 0;
      }
    }
    iRet = Convert_With_Iconv(oConv, true, oFile.pData, oFile.cbData, oOut);
    if (iRet < 0) return iRet;
    // The file's bytes are not needed any more.
    oFile.Reset();
    m_oBytes.Swap(oOut);
    return 0;
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
}

bool Open_Text::Write_Base64(FILE *pfOut) const {
  return Write_Base64_To(
      [](void *pContext, const char *pData, size_t cbData) {
        return fwrite(pData, 1, cbData, static_cast<FILE *>(pContext)) == cbData;
      },
      pfOut);
}

bool Open_Text::Write_Base64(bool (*pfnWrite)(const char *pData, size_t cbData)) const {
  return Write_Base64_To(
      [](void *pContext, const char *pData, size_t cbData) {
        return (*static_cast<bool (**)(const char *, size_t)>(pContext))(pData, cbData);
      },
      &pfnWrite);
}

bool Open_Text::Write_Base64_To(bool (*pfnWrite)(void *pContext, const char *pData, size_t cbData),
                                void *pContext) const {
  Base64_Writer oWriter(pfnWrite, pContext);
  const auto *pszIn = reinterpret_cast<const unsigned char *>(m_oBytes.pData);
  if (!m_bLatin1) {
    oWriter.Add(pszIn, m_oBytes.cbData);
    return oWriter.Finish();
  }
  // ISO-8859-1 in pieces, each at most twice its size in UTF-8.
  constexpr size_t kPiece = 16384;
  unsigned char szUtf8[2 * kPiece];
  for (size_t i = 0; i < m_oBytes.cbData; i += kPiece) {
    const size_t cbPiece = m_oBytes.cbData - i < kPiece ? m_oBytes.cbData - i : kPiece;
    char *pszEnd = Latin1_To_Utf8(pszIn + i, cbPiece, reinterpret_cast<char *>(szUtf8));
    oWriter.Add(szUtf8, static_cast<size_t>(pszEnd - reinterpret_cast<char *>(szUtf8)));
  }
  return oWriter.Finish();
}

namespace {
int Read_File_Bytes(const char *pszFile, Byte_Buffer &oContent, string *pstrVersion);
}  // namespace

int Read_Content(const char *pszFile, string &strContent) {
  string strVersion;
  return Read_Content_Version(pszFile, strContent, strVersion);
}

int Read_Content_Version(const char *pszFile, string &strContent, string &strVersion) {
  Byte_Buffer oBytes;
  int iRet = Read_File_Bytes(pszFile, oBytes, &strVersion);
  if (iRet < 0) return iRet;
  try {
    strContent.assign(oBytes.pData, oBytes.cbData);
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  return 0;
}

int Read_Content_Bytes(const char *pszFile, Byte_Buffer &oContent) {
  return Read_File_Bytes(pszFile, oContent, nullptr);
}

namespace {

// The reader behind the three above: the file's bytes into a buffer that is
// not cleared first, and, when pstrVersion is not null, its version.
int Read_File_Bytes(const char *pszFile, Byte_Buffer &oContent, string *pstrVersion) {
  if (pszFile == nullptr) return -EINVAL;

  // The file is reached beneath its share's folder, at this moment and with
  // the process's identity, and everything that follows is asked of the
  // opened file: no name swapped meanwhile leads anywhere else. O_NONBLOCK
  // keeps a named pipe from blocking the open; only a regular file is read.
  TEXT_EDITOR::Fd_Owner oFile(
      Open_Share_File(pszFile, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (oFile.fd < 0) return oFile.fd;
  struct stat tStat;
  if (fstat(oFile.fd, &tStat) != 0) return -errno;
  if (!S_ISREG(tStat.st_mode)) return -EINVAL;
  if (tStat.st_size > kMaxFileSize) return -E2BIG;

  if (pstrVersion != nullptr) {
    // Taken before the read: a change while reading leaves a version that
    // no longer matches the file.
    try {
      *pstrVersion = File_Version(tStat);
    } catch (const std::bad_alloc &) {
      return -ENOMEM;
    }
  }
  Byte_Buffer oRead;
  const size_t cbSize = static_cast<size_t>(tStat.st_size);
  if (!oRead.Allocate(cbSize)) return -ENOMEM;
  size_t cbRead = 0;
  while (cbRead < cbSize) {
    ssize_t nRead = read(oFile.fd, oRead.pData + cbRead, cbSize - cbRead);
    if (nRead < 0) {
      if (errno == EINTR) continue;
      // A read error is not a short file: nothing is handed on.
      return -errno;
    }
    if (nRead == 0) break;  // the file shrank: the text is what was read
    cbRead += static_cast<size_t>(nRead);
  }
  oRead.cbData = cbRead;
  oContent.Swap(oRead);
  return 0;
}

}  // namespace

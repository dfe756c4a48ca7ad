// The conversions done without GNU libiconv, and the table that chooses
// them. See fast_path.h.
//
// GNU libiconv converts one character at a time through two table lookups
// and two indirect calls, which makes the most common conversions (UTF-8 as
// it is, ISO-8859-1 and UTF-16 to and from UTF-8, Shift_JIS) several times
// slower than copying. For well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF) libiconv's output is the text's own
// characters; any other input goes to libiconv.
#include "text-editor/fast_path.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "platform/byte_buffer.h"
#include "platform/bytes.h"
#include "text-editor/content_operator.h"
#include "text-editor/fast_path_utf8.h"
#include "text-editor/iconv_owner.h"

namespace TEXT_EDITOR {
namespace {

// ---------------------------------------------------------------------------
// Names

// libiconv's names (its own list, as iconvlist gives it) of the charsets
// with a road of their own.
struct Charset_Names {
  Fast_Charset eCharset;
  const char *const *ppszNames;
};
constexpr const char *kUtf8Names[] = {"UTF-8", nullptr};
constexpr const char *kLatin1Names[] = {
    "ISO-8859-1", "ISO_8859-1", "ISO_8859-1:1987", "ISO-IR-100", "CP819", "IBM819",
    "LATIN1",     "L1",         "CSISOLATIN1",     "ISO8859-1",  nullptr};
constexpr const char *kUtf16BeNames[] = {"UTF-16BE", nullptr};
constexpr const char *kUtf16LeNames[] = {"UTF-16LE", nullptr};
constexpr const char *kShiftJisNames[] = {"SHIFT_JIS", "SHIFT-JIS",  "SJIS",
                                          "MS_KANJI",  "CSSHIFTJIS", nullptr};
constexpr Charset_Names kCharsetNames[] = {
    {Fast_Charset::kUtf8, kUtf8Names},         {Fast_Charset::kLatin1, kLatin1Names},
    {Fast_Charset::kUtf16Be, kUtf16BeNames},   {Fast_Charset::kUtf16Le, kUtf16LeNames},
    {Fast_Charset::kShiftJis, kShiftJisNames},
};

// Whether pszName is pszUpper (upper case) with ASCII letters in either
// case, as libiconv matches names.
bool Same_Name(const char *pszName, const char *pszUpper) {
  for (;; ++pszName, ++pszUpper) {
    char c = *pszName;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != *pszUpper) return false;
    if (c == '\0') return true;
  }
}

// ---------------------------------------------------------------------------
// UTF-8 into ISO-8859-1, in the form the processor runs fastest
// (fast_path_utf8.h): the output never passes the input, so pOut may be pIn.

char *Utf8_To_Latin1(const unsigned char *pIn, size_t cbIn, char *pOut) {
  return Utf8_Scan().pfnToLatin1(pIn, cbIn, pOut);
}

// ---------------------------------------------------------------------------
// UTF-16

// Well-formed UTF-16 of either byte order (an even length, every surrogate
// in a pair) as UTF-8, the bytes iconv gives for it: returns the end of the
// output, which has room for three bytes per two input bytes, or null when
// the text is not well-formed.
char *Utf16_To_Utf8(const unsigned char *pszIn, size_t cbIn, bool bBigEndian, char *pszOut) {
  if (cbIn % 2 != 0) return nullptr;
  const size_t iHigh = bBigEndian ? 0 : 1;
  const size_t iLow = 1 - iHigh;
  // The high byte and the top bit of the low byte of every unit: zero for
  // four ASCII units in a row.
  const uint64_t nNotAscii = bBigEndian ? 0x80FF80FF80FF80FFull : 0xFF80FF80FF80FF80ull;
  size_t i = 0;
  while (i < cbIn) {
    Scan_Words(
        pszIn, cbIn, i, [nNotAscii](uint64_t nWord) { return (nWord & nNotAscii) == 0; },
        [&pszOut, pszIn, iLow](uint64_t, size_t iWord) {
          pszOut[0] = static_cast<char>(pszIn[iWord + iLow]);
          pszOut[1] = static_cast<char>(pszIn[iWord + 2 + iLow]);
          pszOut[2] = static_cast<char>(pszIn[iWord + 4 + iLow]);
          pszOut[3] = static_cast<char>(pszIn[iWord + 6 + iLow]);
          pszOut += 4;
        });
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

char *Utf16Be_To_Utf8(const unsigned char *pIn, size_t cbIn, char *pOut) {
  return Utf16_To_Utf8(pIn, cbIn, true, pOut);
}
char *Utf16Le_To_Utf8(const unsigned char *pIn, size_t cbIn, char *pOut) {
  return Utf16_To_Utf8(pIn, cbIn, false, pOut);
}

// Well-formed UTF-8 as UTF-16 of either byte order without a byte-order
// mark, the bytes iconv gives for it, given to oSink in pieces. False at the
// first sequence that is not well-formed (an overlong form, a surrogate,
// past U+10FFFF, cut off), where iconv decides the whole text.
bool Utf8_To_Utf16(const unsigned char *pszIn, size_t cbIn, bool bBigEndian,
                   const Piece_Sink &oSink) {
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
      if (!oSink.pfnTake(oSink.pContext, szPiece, cbPiece)) return false;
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
  return oSink.pfnTake(oSink.pContext, szPiece, cbPiece);
}

bool Utf8_To_Utf16Be(const unsigned char *pIn, size_t cbIn, const Piece_Sink &oSink) {
  return Utf8_To_Utf16(pIn, cbIn, true, oSink);
}
bool Utf8_To_Utf16Le(const unsigned char *pIn, size_t cbIn, const Piece_Sink &oSink) {
  return Utf8_To_Utf16(pIn, cbIn, false, oSink);
}

// ---------------------------------------------------------------------------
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
  Sjis_Tables(const char *pszTo, const char *pszFrom) { m_oIconv.cd = iconv_open(pszTo, pszFrom); }
  Sjis_Tables(const Sjis_Tables &) = delete;
  Sjis_Tables &operator=(const Sjis_Tables &) = delete;

  // Room for 65536 entries, zero-filled and touched only where used.
  bool Ready() { return m_oIconv.Opened() && m_oEntries.Allocate(65536 * sizeof(uint32_t), true); }

  // Each new entry also asks libiconv, converting the other way, whether the
  // character comes back as the bytes it was read from: kRoundTrip in its
  // entry. False when that converter cannot be opened.
  bool Check_Round_Trips(const char *pszTo, const char *pszFrom) {
    m_oBack.cd = iconv_open(pszTo, pszFrom);
    return m_oBack.Opened();
  }

  // The entry for a key: the length of the converted character in the low
  // bits of the top byte (kLengthMask), its bytes from the low byte up; 0
  // when libiconv refuses it. cbMaxOut is the most bytes the character may
  // become.
  uint32_t Entry(uint32_t idKey, const char *pSeq, size_t cbSeq, size_t cbMaxOut) {
    uint32_t *pEntries = reinterpret_cast<uint32_t *>(m_oEntries.pData);
    if (pEntries[idKey] != 0) return pEntries[idKey];
    char szOut[8];
    char *pszOut = szOut;
    size_t cbOut = sizeof szOut;
    const char *pszIn = pSeq;
    size_t cbIn = cbSeq;
    iconv_t cd = m_oIconv.cd;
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
    if (m_oBack.Opened() && Comes_Back(szOut, cbDone, pSeq, cbSeq)) iEntry |= kRoundTrip;
    pEntries[idKey] = iEntry;
    return iEntry;
  }

  static constexpr uint32_t kRoundTrip = 1u << 30;
  static constexpr uint32_t kLengthMask = 0x0F;

 private:
  // Whether the cbChar bytes at pChar, converted back strictly, are the
  // cbSeq bytes at pSeq.
  bool Comes_Back(const char *pChar, size_t cbChar, const char *pSeq, size_t cbSeq) {
    char szBack[8];
    char *pszOut = szBack;
    size_t cbOut = sizeof szBack;
    const char *pszIn = pChar;
    size_t cbIn = cbChar;
    if (iconv(m_oBack.cd, &pszIn, &cbIn, &pszOut, &cbOut) == static_cast<size_t>(-1) || cbIn != 0) {
      iconv(m_oBack.cd, nullptr, nullptr, nullptr, nullptr);
      return false;
    }
    return sizeof szBack - cbOut == cbSeq && memcmp(szBack, pSeq, cbSeq) == 0;
  }

  Iconv_Owner m_oIconv;
  Iconv_Owner m_oBack;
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
  Copy_Word_Run(pszIn, cbIn, i, pszOut, [](uint64_t nWord) {
    return ((nWord & kWordHigh) | Bytes_Equal(nWord, 0x5C) | Bytes_Equal(nWord, 0x7E)) == 0;
  });
}

// Shift_JIS as UTF-8, or null when libiconv must decide. The output has room
// for three bytes per input byte and one more. With pbRoundTrips, also
// whether the text converted back, as a save does, gives the same bytes:
// Shift_JIS is stateless, so it does exactly when every character does.
char *Sjis_To_Utf8_Checking(const unsigned char *pszIn, size_t cbIn, char *pszOut,
                            bool *pbRoundTrips) {
  Sjis_Tables oTables("UTF-8", "Shift_JIS");
  if (!oTables.Ready()) return nullptr;
  if (pbRoundTrips != nullptr && !oTables.Check_Round_Trips("Shift_JIS", "UTF-8")) return nullptr;
  // Every ASCII byte the runs copy comes back as itself.
  uint32_t nAll = Sjis_Tables::kRoundTrip;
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
    const size_t cbChar = (iEntry >> 24) & Sjis_Tables::kLengthMask;
    // One character, as the key was read: not two that libiconv saw in it.
    if (Utf8_Length(static_cast<unsigned char>(iEntry & 0xFF)) != cbChar) return nullptr;
    nAll &= iEntry;
    memcpy(pszOut, &iEntry, 4);  // little-endian: the bytes in order
    pszOut += cbChar;
  }
  if (pbRoundTrips != nullptr) *pbRoundTrips = nAll != 0;
  return pszOut;
}

char *Sjis_To_Utf8(const unsigned char *pIn, size_t cbIn, char *pOut) {
  return Sjis_To_Utf8_Checking(pIn, cbIn, pOut, nullptr);
}

// Well-formed UTF-8 as Shift_JIS, given to oSink in pieces; false when
// libiconv must decide (the text is checked to be well-formed first).
bool Utf8_To_Sjis(const unsigned char *pszIn, size_t cbIn, const Piece_Sink &oSink) {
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
      if (!oSink.pfnTake(oSink.pContext, szPiece, static_cast<size_t>(pszOut - szPiece))) {
        return false;
      }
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
    const size_t cbChar = (iEntry >> 24) & Sjis_Tables::kLengthMask;
    memcpy(pszOut, &iEntry, 4);
    pszOut += cbChar;
    i += cbSeq;
  }
  return oSink.pfnTake(oSink.pContext, szPiece, static_cast<size_t>(pszOut - szPiece));
}

// ---------------------------------------------------------------------------
// Output room

// Each ISO-8859-1 byte of 0x80 or above becomes two bytes of UTF-8.
size_t Latin1_Utf8_Room(const unsigned char *pIn, size_t cbIn) {
  size_t cbOut = cbIn;
  for (size_t i = 0; i < cbIn; ++i) cbOut += pIn[i] >> 7;
  return cbOut;
}
size_t Utf16_Utf8_Room(const unsigned char *, size_t cbIn) { return cbIn / 2 * 3; }
size_t Sjis_Utf8_Room(const unsigned char *, size_t cbIn) {
  return cbIn > (SIZE_MAX - 1) / 3 ? SIZE_MAX : cbIn * 3 + 1;
}
// The most UTF-16 or Shift_JIS needs for any UTF-8.
size_t Twice_Room(const unsigned char *, size_t cbIn) {
  return cbIn > SIZE_MAX / 2 ? SIZE_MAX : cbIn * 2;
}
size_t Same_Room(const unsigned char *, size_t cbIn) { return cbIn; }

// ---------------------------------------------------------------------------
// The table

struct Road_Entry {
  Fast_Charset eSource;
  Fast_Charset eTarget;
  Fast_Path tPath;
};

constexpr Fast_Path Path(Fast_Road eRoad, Fast_Converter pfnConvert, Fast_Appender pfnAppend,
                         size_t (*pfnRoom)(const unsigned char *, size_t), bool bUtf8First,
                         bool bInPlace = false,
                         Fast_Round_Trip_Converter pfnConvertChecking = nullptr) {
  Fast_Path tPath;
  tPath.eRoad = eRoad;
  tPath.pfnConvert = pfnConvert;
  tPath.pfnAppend = pfnAppend;
  tPath.pfnRoom = pfnRoom;
  tPath.bUtf8First = bUtf8First;
  tPath.bInPlace = bInPlace;
  tPath.pfnConvertChecking = pfnConvertChecking;
  return tPath;
}

using C = Fast_Charset;
using R = Fast_Road;
const Road_Entry kRoads[] = {
    {C::kUtf8, C::kUtf8, Path(R::kKeep, nullptr, nullptr, Same_Room, false)},
    {C::kLatin1, C::kUtf8, Path(R::kLatin1, Latin1_To_Utf8, nullptr, Latin1_Utf8_Room, false)},
    {C::kUtf16Be, C::kUtf8, Path(R::kConvert, Utf16Be_To_Utf8, nullptr, Utf16_Utf8_Room, false)},
    {C::kUtf16Le, C::kUtf8, Path(R::kConvert, Utf16Le_To_Utf8, nullptr, Utf16_Utf8_Room, false)},
    {C::kShiftJis, C::kUtf8,
     Path(R::kConvert, Sjis_To_Utf8, nullptr, Sjis_Utf8_Room, false, false, Sjis_To_Utf8_Checking)},
    // Converted where the text lies: the output never passes the input.
    {C::kUtf8, C::kLatin1, Path(R::kConvert, Utf8_To_Latin1, nullptr, Same_Room, false, true)},
    {C::kUtf8, C::kUtf16Be, Path(R::kConvert, nullptr, Utf8_To_Utf16Be, Twice_Room, false)},
    {C::kUtf8, C::kUtf16Le, Path(R::kConvert, nullptr, Utf8_To_Utf16Le, Twice_Room, false)},
    {C::kUtf8, C::kShiftJis, Path(R::kConvert, nullptr, Utf8_To_Sjis, Twice_Room, true)},
};

}  // namespace

Fast_Charset Fast_Charset_Of(const char *pszName) {
  if (pszName == nullptr) return Fast_Charset::kOther;
  for (const Charset_Names &tNames : kCharsetNames) {
    for (const char *const *ppszName = tNames.ppszNames; *ppszName != nullptr; ++ppszName) {
      if (Same_Name(pszName, *ppszName)) return tNames.eCharset;
    }
  }
  return Fast_Charset::kOther;
}

Fast_Path Fast_Path_For(const char *pszSource, const char *pszTarget) {
  const Fast_Charset eSource = Fast_Charset_Of(pszSource);
  const Fast_Charset eTarget = Fast_Charset_Of(pszTarget);
  if (eSource != Fast_Charset::kOther && eTarget != Fast_Charset::kOther) {
    for (const Road_Entry &tEntry : kRoads) {
      if (tEntry.eSource == eSource && tEntry.eTarget == eTarget) return tEntry.tPath;
    }
  }
  return Fast_Path();
}

const char *Reported_Charset(const char *pszSource) {
  return strcmp(pszSource, "UTF-16LE") == 0 || strcmp(pszSource, "UTF-16BE") == 0 ? kUtf16Reported
                                                                                  : pszSource;
}

const char *Target_Charset(const char *pszTarget) {
  return strcmp(pszTarget, kUtf16Reported) == 0 ? "UTF-16BE" : pszTarget;
}

int Utf16_Order(const char *pszName) {
  const Fast_Charset eCharset = Fast_Charset_Of(pszName);
  if (eCharset == Fast_Charset::kUtf16Be) return 1;
  if (eCharset == Fast_Charset::kUtf16Le) return 0;
  return -1;
}

int Lossless_Without_Converting(const char *pszCharset) {
  const Fast_Path tPath = Fast_Path_For(pszCharset, "UTF-8");
  if (tPath.eRoad == Fast_Road::kLatin1) return 1;
  if (tPath.eRoad == Fast_Road::kKeep) return 0;
  return -1;
}

bool Is_Utf8(const char *pszText, size_t cbText) {
  return Utf8_Scan().pfnValidPrefix(reinterpret_cast<const unsigned char *>(pszText), cbText) ==
         cbText;
}

char *Latin1_To_Utf8(const unsigned char *pszIn, size_t cbIn, char *pszOut) {
  size_t i = 0;
  while (i < cbIn) {
    Copy_Word_Run(pszIn, cbIn, i, pszOut, Ascii_Word);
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

}  // namespace TEXT_EDITOR

// The CGI request parser. See request_parser.h.
#include "platform/linux/request_parser.h"

#include <strings.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__)
#include <tmmintrin.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/bytes.h"

namespace TEXT_EDITOR {

namespace {

// RFC 2046 allows boundaries of 1 to 70 characters.
constexpr size_t kMaxBoundary = 70;

// The value of each byte as a hex digit, -1 for other bytes.
struct Hex_Table {
  constexpr Hex_Table() : aValue() {
    for (int i = 0; i < 256; ++i) aValue[i] = -1;
    for (int i = 0; i < 10; ++i) aValue['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
      aValue['a' + i] = static_cast<signed char>(10 + i);
      aValue['A' + i] = static_cast<signed char>(10 + i);
    }
  }
  constexpr int operator[](unsigned char c) const { return aValue[c]; }
  signed char aValue[256];
};
constexpr Hex_Table kHex;

char *Find_Byte(char *pFrom, char *pEnd, char c) {
  return static_cast<char *>(memchr(pFrom, c, static_cast<size_t>(pEnd - pFrom)));
}

const char *Find_Byte(const char *pFrom, const char *pEnd, char c) {
  return static_cast<const char *>(memchr(pFrom, c, static_cast<size_t>(pEnd - pFrom)));
}

char *Find_Bytes(char *pFrom, char *pEnd, const char *pNeedle, size_t cbNeedle) {
  return static_cast<char *>(memmem(pFrom, static_cast<size_t>(pEnd - pFrom), pNeedle, cbNeedle));
}

bool Is_Space(char c) { return c == ' ' || c == '\t'; }

// The index, in memory order, of the first byte that Zero_Bytes marks.
size_t First_Byte(uint64_t nMarks) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return static_cast<size_t>(__builtin_clzll(nMarks) >> 3);
#else
  return static_cast<size_t>(__builtin_ctzll(nMarks) >> 3);
#endif
}

// The media type of a Content-Type value, without parameters and the
// whitespace around it: [*ppStart, *ppEnd).
void Media_Type(const char *pszContentType, const char **ppStart, const char **ppEnd) {
  const char *p = pszContentType;
  while (Is_Space(*p)) ++p;
  const char *pEnd = p;
  while (*pEnd != '\0' && *pEnd != ';') ++pEnd;
  while (pEnd > p && Is_Space(pEnd[-1])) --pEnd;
  *ppStart = p;
  *ppEnd = pEnd;
}

bool Media_Type_Is(const char *pszContentType, const char *pszType) {
  if (pszContentType == nullptr) return false;
  const char *pStart = nullptr;
  const char *pEnd = nullptr;
  Media_Type(pszContentType, &pStart, &pEnd);
  size_t cbType = strlen(pszType);
  return static_cast<size_t>(pEnd - pStart) == cbType && strncasecmp(pStart, pszType, cbType) == 0;
}

// CONTENT_LENGTH: decimal digits only.
bool Parse_Content_Length(const char *pszText, size_t *pcbBody) {
  if (pszText == nullptr || *pszText == '\0') return false;
  size_t cbBody = 0;
  for (const char *p = pszText; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Anything past the limit is only ever refused, so stop growing there.
    if (cbBody <= kMaxBodyBytes) cbBody = cbBody * 10 + static_cast<size_t>(*p - '0');
  }
  *pcbBody = cbBody;
  return true;
}

// Whether a boundary line ends at p, right after "--boundary": "--" closes
// the body; otherwise optional spaces and tabs, then CRLF. *ppNext is the
// first byte after the line.
bool Boundary_Line_End(char *p, char *pEnd, char **ppNext, bool *pbClose) {
  if (pEnd - p >= 2 && p[0] == '-' && p[1] == '-') {
    *ppNext = p + 2;
    *pbClose = true;
    return true;
  }
  while (p < pEnd && Is_Space(*p)) ++p;
  if (pEnd - p >= 2 && p[0] == '\r' && p[1] == '\n') {
    *ppNext = p + 2;
    *pbClose = false;
    return true;
  }
  return false;
}

// The next delimiter ("\r\n--boundary" ending a boundary line) at or after
// pFrom, as the position of its CR; null when there is none. Because the
// boundary holds no CR, two matches never overlap and the search stays
// linear.
char *Next_Delimiter(char *pFrom, char *pEnd, const std::string &strDelimiter, char **ppNext,
                     bool *pbClose) {
  while (pFrom < pEnd) {
    char *pHit = Find_Bytes(pFrom, pEnd, strDelimiter.data(), strDelimiter.size());
    if (pHit == nullptr) return nullptr;
    if (Boundary_Line_End(pHit + strDelimiter.size(), pEnd, ppNext, pbClose)) return pHit;
    pFrom = pHit + 1;
  }
  return nullptr;
}

// Finds a parameter of a Content-Disposition or Content-Type value
// ("form-data; name=...; filename=...") by its name, ignoring case, among
// the parameters after the first ';' of [pValue, pEnd). The value is a
// quoted string (ended by the next quote, as browsers send it) or a token.
bool Header_Param(const char *pValue, const char *pEnd, const char *pszKey, const char **ppStart,
                  size_t *pcb) {
  const size_t cbKey = strlen(pszKey);
  const char *p = Find_Byte(pValue, pEnd, ';');
  while (p != nullptr) {
    ++p;  // past ';'
    while (p < pEnd && Is_Space(*p)) ++p;
    const char *pKey = p;
    while (p < pEnd && *p != '=' && *p != ';' && !Is_Space(*p)) ++p;
    const size_t cbThisKey = static_cast<size_t>(p - pKey);
    while (p < pEnd && Is_Space(*p)) ++p;
    if (p < pEnd && *p == '=') {
      ++p;
      while (p < pEnd && Is_Space(*p)) ++p;
      const char *pStart = p;
      const char *pStop = nullptr;
      if (p < pEnd && *p == '"') {
        pStart = p + 1;
        pStop = Find_Byte(pStart, pEnd, '"');
        if (pStop == nullptr) return false;  // unterminated quote
        p = pStop + 1;
      } else {
        while (p < pEnd && *p != ';' && !Is_Space(*p)) ++p;
        pStop = p;
      }
      if (cbThisKey == cbKey && strncasecmp(pKey, pszKey, cbKey) == 0) {
        *ppStart = pStart;
        *pcb = static_cast<size_t>(pStop - pStart);
        return true;
      }
    }
    p = Find_Byte(p, pEnd, ';');
  }
  return false;
}

// The parameter name of a part from its header block [pHead, pHeadEnd), a
// sequence of CRLF-ended lines. False for a part that is not a named
// form-data part.
bool Part_Name(char *pHead, char *pHeadEnd, const char **ppName, size_t *pcbName) {
  static const char kHeader[] = "content-disposition:";
  const size_t cbHeader = sizeof(kHeader) - 1;
  char *pLine = pHead;
  while (pLine < pHeadEnd) {
    char *pLineEnd = Find_Bytes(pLine, pHeadEnd, "\r\n", 2);
    if (pLineEnd == nullptr) pLineEnd = pHeadEnd;
    if (static_cast<size_t>(pLineEnd - pLine) >= cbHeader &&
        strncasecmp(pLine, kHeader, cbHeader) == 0) {
      const char *pValue = pLine + cbHeader;
      while (pValue < pLineEnd && Is_Space(*pValue)) ++pValue;
      static const char kFormData[] = "form-data";
      const size_t cbFormData = sizeof(kFormData) - 1;
      if (static_cast<size_t>(pLineEnd - pValue) < cbFormData ||
          strncasecmp(pValue, kFormData, cbFormData) != 0) {
        return false;
      }
      const char *pAfter = pValue + cbFormData;
      if (pAfter < pLineEnd && *pAfter != ';' && !Is_Space(*pAfter)) return false;
      return Header_Param(pAfter, pLineEnd, "name", ppName, pcbName);
    }
    pLine = pLineEnd + 2;
  }
  return false;
}

}  // namespace

// Decodes the '+' or '%' at *ppSrc into *ppDst and moves both past it.
static inline void Decode_Mark(char **ppSrc, char *pEnd, char **ppDst) {
  char *pSrc = *ppSrc;
  if (*pSrc == '+') {
    *(*ppDst)++ = ' ';
    *ppSrc = pSrc + 1;
    return;
  }
  int iHigh = pEnd - pSrc >= 3 ? kHex[static_cast<unsigned char>(pSrc[1])] : -1;
  int iLow = iHigh >= 0 ? kHex[static_cast<unsigned char>(pSrc[2])] : -1;
  if (iLow >= 0) {
    *(*ppDst)++ = static_cast<char>((iHigh << 4) | iLow);
    *ppSrc = pSrc + 3;
  } else {
    *(*ppDst)++ = '%';
    *ppSrc = pSrc + 1;
  }
}

#if defined(__SSE2__) && defined(__x86_64__)
// Five escapes at pSrc ("%XX%XX%XX%XX%XX", 15 of the 16 bytes there) into
// five bytes at pDst; false, with nothing written, when they are not.
__attribute__((target("ssse3"))) static inline bool Decode_Five_Escapes(const char *pSrc,
                                                                        char *pDst) {
  const __m128i vBlock = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pSrc));
  const unsigned nPercent =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(vBlock, _mm_set1_epi8('%'))));
  if ((nPercent & 0x1249u) != 0x1249u) return false;  // a '%' at 0, 3, 6, 9 and 12
  // Each byte's value as a hex digit, and whether it is one.
  const __m128i vZero = _mm_setzero_si128();
  const __m128i vDigit = _mm_sub_epi8(vBlock, _mm_set1_epi8('0'));
  const __m128i vIsDigit = _mm_cmpeq_epi8(_mm_subs_epu8(vDigit, _mm_set1_epi8(9)), vZero);
  const __m128i vLetter =
      _mm_sub_epi8(_mm_or_si128(vBlock, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i vIsLetter = _mm_cmpeq_epi8(_mm_subs_epu8(vLetter, _mm_set1_epi8(5)), vZero);
  const unsigned nHex = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(vIsDigit, vIsLetter)));
  if ((nHex & 0x6DB6u) != 0x6DB6u) return false;  // hex digits at 1, 2, 4, 5, ... 13, 14
  const __m128i vValue =
      _mm_or_si128(_mm_and_si128(vIsDigit, vDigit),
                   _mm_andnot_si128(vIsDigit, _mm_add_epi8(vLetter, _mm_set1_epi8(10))));
  const __m128i vHigh = _mm_shuffle_epi8(
      vValue, _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m128i vLow = _mm_shuffle_epi8(
      vValue, _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m128i vBytes = _mm_or_si128(_mm_slli_epi16(vHigh, 4), vLow);
  alignas(16) char szBytes[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(szBytes), vBytes);
  memcpy(pDst, szBytes, 5);
  return true;
}

// Decodes escapes five at a time ("%XX%XX%XX%XX%XX", 15 bytes of a 16-byte
// block) while they follow one another, moving *ppSrc and *ppDst past them;
// stops before the first block that is not that, or less than 16 bytes
// before pEnd. The output trails the input. Runs where the processor has
// SSSE3's byte shuffle; Form_Decode_In_Place asks first.
__attribute__((target("ssse3"))) static void Decode_Escape_Run(char **ppSrc, char *pEnd,
                                                               char **ppDst) {
  char *pSrc = *ppSrc;
  char *pDst = *ppDst;
  while (pEnd - pSrc >= 16 && Decode_Five_Escapes(pSrc, pDst)) {
    pSrc += 15;
    pDst += 5;
  }
  *ppSrc = pSrc;
  *ppDst = pDst;
}

#endif

size_t Form_Decode_In_Place(char *pData, size_t cbData) {
  char *pEnd = pData + cbData;
  char *pSrc = pData;
  char *pDst = pData;
#if defined(__SSE2__)
  // Sixteen bytes at a time, escapes included. A '+' becomes a space inside
  // the block, so only a '%' changes the length. The output trails the
  // input by a gap; a block that was loaded may be stored whole when it
  // holds no '%' (the bytes it overwrites were all read into the block) or
  // when the gap is at least a block (it overwrites nothing that is still
  // to be read).
  const __m128i vPercent = _mm_set1_epi8('%');
  const __m128i vPlus = _mm_set1_epi8('+');
  const __m128i vSpace = _mm_set1_epi8(' ');
#if defined(__x86_64__)
  const bool bShuffle = __builtin_cpu_supports("ssse3") != 0;
#else
  const bool bShuffle = false;
#endif
  while (pEnd - pSrc >= 16) {
    __m128i vBlock = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pSrc));
    const __m128i vIsPlus = _mm_cmpeq_epi8(vBlock, vPlus);
    const bool bPlus = _mm_movemask_epi8(vIsPlus) != 0;
    if (bPlus) {
      vBlock = _mm_or_si128(_mm_andnot_si128(vIsPlus, vBlock), _mm_and_si128(vIsPlus, vSpace));
    }
    const unsigned nMarks =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(vBlock, vPercent)));
    const size_t cbGap = static_cast<size_t>(pSrc - pDst);
    if (nMarks == 0) {
      if (cbGap != 0 || bPlus) _mm_storeu_si128(reinterpret_cast<__m128i *>(pDst), vBlock);
      pSrc += 16;
      pDst += 16;
      continue;
    }
    const size_t cbRun = static_cast<size_t>(__builtin_ctz(nMarks));
    if (cbGap >= 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(pDst), vBlock);
    } else if (cbGap != 0 || bPlus) {
      alignas(16) char szBlock[16];
      _mm_store_si128(reinterpret_cast<__m128i *>(szBlock), vBlock);
      for (size_t i = 0; i < cbRun; ++i) pDst[i] = szBlock[i];
    }
    pSrc += cbRun;
    pDst += cbRun;
    // A run of escapes, as a body of escaped bytes is, one after another;
    // a '%' that starts none is itself.
    const char *pRunStart = pSrc;
#if defined(__x86_64__)
    // Only where a second escape follows the first, which a body of
    // escaped bytes has and one with an escape here and there has not.
    if (bShuffle && pEnd - pSrc >= 16 && pSrc[3] == '%') Decode_Escape_Run(&pSrc, pEnd, &pDst);
#endif
    while (pEnd - pSrc >= 3 && pSrc[0] == '%') {
      const int iHigh = kHex[static_cast<unsigned char>(pSrc[1])];
      const int iLow = kHex[static_cast<unsigned char>(pSrc[2])];
      if ((iHigh | iLow) < 0) break;
      *pDst++ = static_cast<char>((iHigh << 4) | iLow);
      pSrc += 3;
    }
    if (pSrc == pRunStart) Decode_Mark(&pSrc, pEnd, &pDst);
  }
#endif
  while (true) {
    // Eight bytes at a time up to the next '%' or '+'. The output trails
    // the input by cbGap bytes; a whole word may be stored when that cannot
    // overwrite input not yet read (the gap is 0 or at least a word).
    const size_t cbGap = static_cast<size_t>(pSrc - pDst);
    const bool bWholeWords = cbGap == 0 || cbGap >= 8;
    bool bMark = false;
    while (pEnd - pSrc >= 8) {
      uint64_t nWord = 0;
      memcpy(&nWord, pSrc, 8);
      uint64_t nMarks = Bytes_Equal(nWord, '%') | Bytes_Equal(nWord, '+');
      size_t cbRun = nMarks == 0 ? 8 : First_Byte(nMarks);
      if (cbGap != 0) {
        if (bWholeWords) {
          memcpy(pDst, &nWord, 8);
        } else {
          memmove(pDst, pSrc, cbRun);
        }
      }
      pSrc += cbRun;
      pDst += cbRun;
      if (nMarks != 0) {
        bMark = true;
        break;
      }
    }
    if (!bMark) {
      while (pSrc < pEnd && *pSrc != '%' && *pSrc != '+') *pDst++ = *pSrc++;
      if (pSrc == pEnd) break;
    }
    Decode_Mark(&pSrc, pEnd, &pDst);
  }
  return static_cast<size_t>(pDst - pData);
}

void Parse_Urlencoded(char *pData, size_t cbData, std::vector<Cgi_Param> &vecParams) {
  char *p = pData;
  char *pEnd = pData + cbData;
  size_t nParams = 0;
  while (p < pEnd && nParams < kMaxParams) {
    char *pAmpersand = Find_Byte(p, pEnd, '&');
    char *pPairEnd = pAmpersand != nullptr ? pAmpersand : pEnd;
    if (pPairEnd > p) {
      char *pEquals = Find_Byte(p, pPairEnd, '=');
      char *pNameEnd = pEquals != nullptr ? pEquals : pPairEnd;
      size_t cbName = Form_Decode_In_Place(p, static_cast<size_t>(pNameEnd - p));
      char *pValue = pEquals != nullptr ? pEquals + 1 : pPairEnd;
      size_t cbValue = Form_Decode_In_Place(pValue, static_cast<size_t>(pPairEnd - pValue));
      // The '&' (or the byte after the data) has been passed: room for the NUL.
      pValue[cbValue] = '\0';
      vecParams.push_back(Cgi_Param{p, cbName, pValue, cbValue});
      ++nParams;
    }
    if (pAmpersand == nullptr) break;
    p = pAmpersand + 1;
  }
}

bool Is_Urlencoded(const char *pszContentType) {
  return Media_Type_Is(pszContentType, "application/x-www-form-urlencoded");
}

bool Multipart_Boundary(const char *pszContentType, std::string &strBoundary) {
  if (!Media_Type_Is(pszContentType, "multipart/form-data")) return false;
  const char *pEnd = pszContentType + strlen(pszContentType);
  const char *pStart = nullptr;
  size_t cbBoundary = 0;
  if (!Header_Param(pszContentType, pEnd, "boundary", &pStart, &cbBoundary)) return false;
  if (cbBoundary == 0 || cbBoundary > kMaxBoundary) return false;
  if (memchr(pStart, '\r', cbBoundary) != nullptr || memchr(pStart, '\n', cbBoundary) != nullptr) {
    return false;
  }
  strBoundary.assign(pStart, cbBoundary);
  return true;
}

int Parse_Multipart(char *pData, size_t cbData, const std::string &strBoundary,
                    std::vector<Cgi_Param> &vecParams) {
  if (strBoundary.empty() || strBoundary.find_first_of("\r\n") != std::string::npos) {
    return -EINVAL;
  }
  const std::string strDelimiter = "\r\n--" + strBoundary;
  char *pEnd = pData + cbData;
  char *pNext = nullptr;
  bool bClose = false;

  // The first boundary line may open the body, without a line end before it.
  const size_t cbFirst = strDelimiter.size() - 2;
  if (!(cbData >= cbFirst && memcmp(pData, strDelimiter.data() + 2, cbFirst) == 0 &&
        Boundary_Line_End(pData + cbFirst, pEnd, &pNext, &bClose)) &&
      Next_Delimiter(pData, pEnd, strDelimiter, &pNext, &bClose) == nullptr) {
    return -EINVAL;
  }

  std::vector<Cgi_Param> vecParts;
  while (!bClose) {
    char *pHead = pNext;
    char *pHeadEnd = nullptr;
    char *pContent = nullptr;
    if (pEnd - pHead >= 2 && pHead[0] == '\r' && pHead[1] == '\n') {
      pHeadEnd = pHead;
      pContent = pHead + 2;
    } else {
      char *pBlank = Find_Bytes(pHead, pEnd, "\r\n\r\n", 4);
      if (pBlank == nullptr) return -EINVAL;
      pHeadEnd = pBlank + 2;
      pContent = pBlank + 4;
      // A header block that runs into the next delimiter lacks its blank line.
      if (Find_Bytes(pHead, pContent, strDelimiter.data(), strDelimiter.size()) != nullptr) {
        return -EINVAL;
      }
    }
    char *pContentEnd = Next_Delimiter(pContent, pEnd, strDelimiter, &pNext, &bClose);
    if (pContentEnd == nullptr) return -EINVAL;
    const char *pName = nullptr;
    size_t cbName = 0;
    // The whole body is still checked for its closing delimiter; only the
    // first parts count.
    if (vecParts.size() < kMaxParams && Part_Name(pHead, pHeadEnd, &pName, &cbName)) {
      vecParts.push_back(
          Cgi_Param{pName, cbName, pContent, static_cast<size_t>(pContentEnd - pContent)});
    }
  }

  // The body is whole: end each value at the CR of the delimiter after it.
  for (Cgi_Param &oPart : vecParts) {
    const_cast<char *>(oPart.pValue)[oPart.cbValue] = '\0';
    vecParams.push_back(oPart);
  }
  return 0;
}

int Parse_Flag_Text(const char *pszText, int *piValue) {
  if (pszText == nullptr || piValue == nullptr) return -EINVAL;
  if (strcmp(pszText, "true") == 0) {
    *piValue = 1;
    return 0;
  }
  if (strcmp(pszText, "false") == 0) {
    *piValue = 0;
    return 0;
  }
  const char *pDigits = pszText;
  if (*pDigits == '+' || *pDigits == '-') ++pDigits;
  if (*pDigits < '0' || *pDigits > '9') return -EINVAL;
  errno = 0;
  char *pStop = nullptr;
  long nValue = strtol(pszText, &pStop, 10);
  if (*pStop != '\0' || errno == ERANGE || nValue > INT_MAX || nValue < INT_MIN) return -EINVAL;
  *piValue = static_cast<int>(nValue);
  return 0;
}

ssize_t Read_Fd(void *pContext, char *pBuffer, size_t cbBuffer) {
  return read(*static_cast<const int *>(pContext), pBuffer, cbBuffer);
}

int Request::Parse(const Request_Env &oEnv, bool bReadBody, int fdBody) {
  Body_Source oBody;
  oBody.pfnRead = Read_Fd;
  oBody.pContext = &fdBody;
  return Parse(oEnv, bReadBody, oBody);
}

int Request::Parse(const Request_Env &oEnv, bool bReadBody, const Body_Source &oBody) {
  m_vecParams.clear();
  m_cbBodyRead = 0;
  m_bHasLength = Parse_Content_Length(oEnv.pszContentLength, &m_cbLength);
  int iRet = 0;
  if (bReadBody && oEnv.pszMethod != nullptr && strcmp(oEnv.pszMethod, "POST") == 0) {
    iRet = Parse_Body(oEnv, oBody);
  }
  if (oEnv.pszQuery != nullptr && *oEnv.pszQuery != '\0') {
    size_t cbQuery = strlen(oEnv.pszQuery);
    m_oQuery.reset(new (std::nothrow) char[cbQuery + 1]);
    if (!m_oQuery) return -ENOMEM;
    memcpy(m_oQuery.get(), oEnv.pszQuery, cbQuery + 1);
    Parse_Urlencoded(m_oQuery.get(), cbQuery, m_vecParams);
  }
  return iRet;
}

int Request::Parse_Body(const Request_Env &oEnv, const Body_Source &oBody) {
  if (!m_bHasLength) return -EINVAL;
  const size_t cbBody = m_cbLength;
  if (cbBody > kMaxBodyBytes) return -EFBIG;

  const bool bUrlencoded = Is_Urlencoded(oEnv.pszContentType);
  std::string strBoundary;
  const bool bMultipart = !bUrlencoded && Multipart_Boundary(oEnv.pszContentType, strBoundary);
  if (!bUrlencoded && !bMultipart) return cbBody == 0 ? 0 : -EINVAL;

  if (!m_oBody.Allocate_Filled_At_Once(cbBody + 1)) return -ENOMEM;
  char *pBody = m_oBody.pData;
  size_t cbRead = 0;
  while (cbRead < cbBody) {
    ssize_t nRead = oBody.pfnRead(oBody.pContext, pBody + cbRead, cbBody - cbRead);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead <= 0) return nRead < 0 ? -errno : -EIO;  // short body
    cbRead += static_cast<size_t>(nRead);
    m_cbBodyRead = cbRead;
  }
  pBody[cbBody] = '\0';

  if (bUrlencoded) {
    Parse_Urlencoded(pBody, cbBody, m_vecParams);
    return 0;
  }
  return Parse_Multipart(pBody, cbBody, strBoundary, m_vecParams);
}

const Cgi_Param *Request::Find(const char *pszName) const {
  if (pszName == nullptr) return nullptr;
  size_t cbName = strlen(pszName);
  for (const Cgi_Param &oParam : m_vecParams) {
    if (oParam.cbName == cbName && memcmp(oParam.pName, pszName, cbName) == 0) return &oParam;
  }
  return nullptr;
}

}  // namespace TEXT_EDITOR

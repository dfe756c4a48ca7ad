// The Base64 codec: the encoder, the lenient decoder, the strict check of
// a save's content and the piecewise writer of an open's reply. See
// base64.h.
#include "text-editor/base64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "text-editor/content_operator.h"

using std::string;

namespace {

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

// The characters of the strict check.
constexpr bool Is_Base64_Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// 1 for each character of the alphabet, 0 for every other byte.
struct Base64_Char_Table {
  constexpr Base64_Char_Table() : aIs() {
    for (int i = 0; i < 256; ++i) aIs[i] = Is_Base64_Char(static_cast<unsigned char>(i)) ? 1 : 0;
  }
  unsigned char aIs[256];
};
constexpr Base64_Char_Table kBase64Chars;

}  // namespace

namespace TEXT_EDITOR {

void Base64_Writer::Add(const unsigned char *pData, size_t cbData) {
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

bool Base64_Writer::Finish() {
  Room(4);
  m_cbOut =
      static_cast<size_t>(Encode_Last_Group(m_aCarry, m_cbCarry, m_szOut + m_cbOut) - m_szOut);
  m_cbCarry = 0;
  Flush();
  return m_bOk;
}

void Base64_Writer::Room(size_t cbNeeded) {
  if (sizeof m_szOut - m_cbOut < cbNeeded) Flush();
}

void Base64_Writer::Flush() {
  if (m_cbOut != 0 && m_bOk && !m_pfnWrite(m_pContext, m_szOut, m_cbOut)) m_bOk = false;
  m_cbOut = 0;
}

bool Is_Base64_Text(const char *pszText, size_t cbText) {
  if (cbText % 4 != 0) return false;
  size_t cbData = cbText;
  for (int nPad = 0; nPad < 2 && cbData > 0 && pszText[cbData - 1] == '='; ++nPad) --cbData;
  const auto *pszIn = reinterpret_cast<const unsigned char *>(pszText);
  // Blocks of 64 without a branch per character.
  size_t i = 0;
  for (; i + 64 <= cbData; i += 64) {
    unsigned char nAll = 1;
    for (size_t k = 0; k < 64; ++k) nAll &= kBase64Chars.aIs[pszIn[i + k]];
    if (nAll == 0) return false;
  }
  for (; i < cbData; ++i) {
    if (kBase64Chars.aIs[pszIn[i]] == 0) return false;
  }
  return true;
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

/*
 * Builds repeatable benchmark inputs in memory and holds the small encoders that turn them into
 * request bodies. Make_Text drives the text side: it draws tokens from a generator with a fixed
 * seed, takes each from UTF-8 to code points and on to the target charset, and stops at the
 * requested size. Shift_JIS words skip that conversion because their table already holds the final
 * bytes. The generator and the count of tokens in the current line carry over from one token to
 * the next, so adding, removing or moving a draw changes the text that follows. The other
 * functions keep no state between calls.
 */
#include "bench/bench_text.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace bench {
namespace {

// xorshift64*: small, fast and the same on every machine.
class Random {
 public:
  // The seed must not be zero: shifts and XORs of zero stay zero, so Next would return 0 forever.
  // From a non-zero seed the state never reaches zero.
  explicit Random(uint64_t iSeed) : m_iState(iSeed) {}
  uint64_t Next() {
    m_iState ^= m_iState >> 12;
    m_iState ^= m_iState << 25;
    m_iState ^= m_iState >> 27;
    // The product is only returned, not stored; the state advances by the three shift steps alone.
    return m_iState * 2685821657736338717ull;
  }
  // Gives 0 to n - 1; n must not be zero, as it is the divisor.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t m_iState;
};

// Words of a log or a letter, in UTF-8. The first list stays within
// Latin-1; the second adds characters that Latin-1 lacks.
const char *const kLatinWords[] = {
    "Größe",    "geändert", "Datei",  "für",        "Überprüfung", "straße",  "Müller",
    "café",     "élève",    "garçon", "déjà",       "à",           "été",     "français",
    "niño",     "año",      "señor",  "mañana",     "Ärger",       "Öl",      "naïve",
    "Zürich",   "São",      "Paulo",  "coração",    "informação",  "the",     "and",
    "of",       "request",  "server", "connection", "closed",      "bytes",   "user",
    "INFO",     "WARN",     "ERROR",  "ok",         "value",       "über",    "Grüße",
    "Français", "Noël",     "Ça",     "va",         "très",        "bien",    "résumé",
    "daß",      "Fußball",  "Bäcker", "Köln",       "Øresund",     "Ålesund", "þorn",
};
// The emoji is the one entry above U+FFFF, so it alone leads to four-byte UTF-8 and to surrogate
// pairs in UTF-16LE.
const char *const kWideWords[] = {
    "€",      "—",    "…",    "Ελληνικά", "Αθήνα", "русский", "Москва",
    "日本語", "東京", "中文", "한국어",   "😀",     "✓",       "→",
};

// Japanese words, already in Shift_JIS (the bytes GNU libiconv and the C
// library's iconv agree on).
const char *const kShiftJisWords[] = {
    "\x93\xfa\x96\x7b\x8c\xea",                  // 日本語
    "\x93\x8c\x8b\x9e",                          // 東京
    "\x83\x74\x83\x40\x83\x43\x83\x8b",          // ファイル
    "\x95\xdb\x91\xb6",                          // 保存
    "\x95\xb6\x8e\x9a",                          // 文字
    "\x95\xcf\x8a\xb7",                          // 変換
    "\x83\x54\x81\x5b\x83\x6f\x81\x5b",          // サーバー
    "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd",  // こんにちは
    "\x82\xa0\x82\xe8\x82\xaa\x82\xc6\x82\xa4",  // ありがとう
    "\x90\xdd\x92\xe8",                          // 設定
    "\x95\x5c\x8e\xa6",                          // 表示
    "\x95\xd2\x8f\x57",                          // 編集
    "\x83\x47\x83\x89\x81\x5b",                  // エラー
    "\x90\xda\x91\xb1",                          // 接続
    "\x8a\xae\x97\xb9",                          // 完了
    "\x83\x86\x81\x5b\x83\x55\x81\x5b",          // ユーザー
    "\x8a\x6d\x94\x46",                          // 確認
    "\x81\x42",                                  // 。
    "\x81\x41",                                  // 、
    "\x81\x75",                                  // 「
    "\x81\x76",                                  // 」
    "\x8a\x94\x8e\xae\x89\xef\x8e\xd0",          // 株式会社
    "\x8f\xee\x95\xf1",                          // 情報
    "\x8f\x88\x97\x9d",                          // 処理
    "\x91\x97\x90\x4d",                          // 送信
    "\x8e\xf3\x90\x4d",                          // 受信
};

// Repeats act as weights: four of the eight entries are a plain space, and one in eight ends the
// line.
const char *const kSeparators[] = {" ", " ", " ", " ", ", ", ". ", ": ", "\n"};

// Appends the UTF-8 encoding of a code point.
void Append_Utf8(std::string &strOut, uint32_t idChar) {
  if (idChar < 0x80) {
    strOut += static_cast<char>(idChar);
  } else if (idChar < 0x800) {
    strOut += static_cast<char>(0xC0 | (idChar >> 6));
    strOut += static_cast<char>(0x80 | (idChar & 0x3F));
  } else if (idChar < 0x10000) {
    // For example U+20AC gives E2 82 AC: the top 4 bits are 2, the middle 6 are 2 and the low 6
    // are 0x2C.
    strOut += static_cast<char>(0xE0 | (idChar >> 12));
    strOut += static_cast<char>(0x80 | ((idChar >> 6) & 0x3F));
    strOut += static_cast<char>(0x80 | (idChar & 0x3F));
  } else {
    strOut += static_cast<char>(0xF0 | (idChar >> 18));
    strOut += static_cast<char>(0x80 | ((idChar >> 12) & 0x3F));
    strOut += static_cast<char>(0x80 | ((idChar >> 6) & 0x3F));
    strOut += static_cast<char>(0x80 | (idChar & 0x3F));
  }
}

// The code points of a well-formed UTF-8 literal.
std::vector<uint32_t> Code_Points(const char *pszUtf8) {
  std::vector<uint32_t> vChars;
  // Read as unsigned, since a signed char would make lead bytes negative and the range tests below
  // would miss them.
  const unsigned char *pszIn = reinterpret_cast<const unsigned char *>(pszUtf8);
  while (*pszIn != 0) {
    uint32_t idChar = *pszIn;
    int nMore = 0;
    // The lead byte tells how many continuation bytes follow, and the mask strips its length bits.
    // C3 A9 gives 3 with one more byte, then (3 << 6) | 0x29 = 0xE9. The input isn't validated, so
    // a truncated sequence would read past the terminator.
    if (idChar >= 0xF0) {
      idChar &= 0x07;
      nMore = 3;
    } else if (idChar >= 0xE0) {
      idChar &= 0x0F;
      nMore = 2;
    } else if (idChar >= 0xC0) {
      idChar &= 0x1F;
      nMore = 1;
    }
    ++pszIn;
    for (int i = 0; i < nMore; ++i) idChar = (idChar << 6) | (*pszIn++ & 0x3F);
    vChars.push_back(idChar);
  }
  return vChars;
}

// One token (word, separator, number or time stamp) in the charset.
std::string Encode_Token(Charset eCharset, const std::vector<uint32_t> &vChars) {
  std::string strOut;
  for (uint32_t idChar : vChars) {
    switch (eCharset) {
      case Charset::kLatin1:
        // Latin-1 bytes equal their code points. A character above U+00FF would lose its high bits
        // here, so kLatinWords must stay within that range.
        strOut += static_cast<char>(idChar);
        break;
      case Charset::kUtf8:
      case Charset::kShiftJis:  // only ever ASCII here
        Append_Utf8(strOut, idChar);
        break;
      case Charset::kUtf16Le:
        if (idChar >= 0x10000) {
          // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200: units D83D and DE00, stored
          // as 3D D8 00 DE.
          const uint32_t idLow = idChar - 0x10000;
          const uint32_t aUnits[2] = {0xD800 | (idLow >> 10), 0xDC00 | (idLow & 0x3FF)};
          for (uint32_t idUnit : aUnits) {
            strOut += static_cast<char>(idUnit & 0xFF);
            strOut += static_cast<char>(idUnit >> 8);
          }
        } else {
          strOut += static_cast<char>(idChar & 0xFF);
          strOut += static_cast<char>(idChar >> 8);
        }
        break;
    }
  }
  return strOut;
}

// The result is UTF-8, except that with bJapanese it may hold Shift_JIS bytes. *pnSinceLine counts
// the tokens in the current line, time stamp included; 0 asks for a new stamp.
std::string Next_Token_Utf8(Random &oRandom, bool bWide, bool bJapanese, size_t *pnSinceLine) {
  char szNumber[32];
  // Drawn even when a time stamp is due and the value goes unused; moving it below that test would
  // shift the later draws.
  const size_t iPick = oRandom.Below(100);
  if (*pnSinceLine == 0) {
    // Each line starts like a log line.
    snprintf(szNumber, sizeof(szNumber), "2024-05-%02u %02u:%02u:%02u ",
             static_cast<unsigned>(1 + oRandom.Below(28)), static_cast<unsigned>(oRandom.Below(24)),
             static_cast<unsigned>(oRandom.Below(60)), static_cast<unsigned>(oRandom.Below(60)));
    *pnSinceLine = 1;
    return szNumber;
  }
  std::string strToken;
  // Out of 100, 8 picks give a number. Japanese text then has 52 for words and 40 for ids; wide
  // text has 6 for wide words and 86 for Latin ones; Latin-1 text has 92 for Latin words.
  if (iPick < 8) {
    snprintf(szNumber, sizeof(szNumber), "%u", static_cast<unsigned>(oRandom.Below(100000)));
    strToken = szNumber;
  } else if (bJapanese && iPick < 60) {
    strToken = kShiftJisWords[oRandom.Below(sizeof(kShiftJisWords) / sizeof(kShiftJisWords[0]))];
  } else if (bJapanese) {
    // ASCII only: a Latin word's accented letters have no Shift_JIS form.
    snprintf(szNumber, sizeof(szNumber), "id%u", static_cast<unsigned>(oRandom.Below(1000)));
    strToken = szNumber;
  } else if (bWide && iPick < 14) {
    strToken = kWideWords[oRandom.Below(sizeof(kWideWords) / sizeof(kWideWords[0]))];
  } else {
    strToken = kLatinWords[oRandom.Below(sizeof(kLatinWords) / sizeof(kLatinWords[0]))];
  }
  const char *pszSeparator =
      kSeparators[oRandom.Below(sizeof(kSeparators) / sizeof(kSeparators[0]))];
  strToken += pszSeparator;
  *pnSinceLine = pszSeparator[0] == '\n' ? 0 : *pnSinceLine + 1;
  // The stamp counts as 1, so the fourteenth token after it brings the count to 15 and forces a
  // line end.
  if (*pnSinceLine > 14) {
    strToken += "\n";
    *pnSinceLine = 0;
  }
  return strToken;
}

}  // namespace

std::string Make_Text(Charset eCharset, size_t cbSize) {
  const size_t cbUnit = eCharset == Charset::kUtf16Le ? 2 : 1;
  // Rounds down to whole UTF-16 units, so 7 becomes 6; without it the filling loop could not land
  // on the exact size.
  cbSize -= cbSize % cbUnit;
  std::string strText;
  strText.reserve(cbSize);
  Random oRandom(0x5eed0f7e47ull);
  size_t nSinceLine = 0;
  const bool bWide = eCharset != Charset::kLatin1;
  const bool bJapanese = eCharset == Charset::kShiftJis;
  for (;;) {
    std::string strToken = Next_Token_Utf8(oRandom, bWide, bJapanese, &nSinceLine);
    // Shift_JIS tokens are written in their bytes already.
    if (!bJapanese) strToken = Encode_Token(eCharset, Code_Points(strToken.c_str()));
    // The first token that doesn't fit is dropped and ends the loop, even if a shorter one would
    // fit. A size of 0 thus gives an empty string.
    if (strText.size() + strToken.size() > cbSize) break;
    strText += strToken;
  }
  // Fill up with line ends so the size is exact and no character is cut.
  while (strText.size() < cbSize) strText += Encode_Token(eCharset, {'\n'});
  return strText;
}

std::string Make_Random_Bytes(size_t cbSize) {
  std::string strBytes(cbSize, '\0');
  Random oRandom(0xb17e5ull);
  // Each draw supplies eight bytes, low byte first whatever the machine's byte order. The last
  // draw may be used in part: 4097 bytes take 513 draws and one byte of the last.
  for (size_t i = 0; i < cbSize; i += 8) {
    uint64_t iWord = oRandom.Next();
    for (size_t j = i; j < cbSize && j < i + 8; ++j) {
      strBytes[j] = static_cast<char>(iWord & 0xFF);
      iWord >>= 8;
    }
  }
  return strBytes;
}

std::string Reference_Base64(const std::string &strBytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string strOut;
  // The exact final length, as each started group of three bytes yields four characters: 4097
  // bytes give 5464.
  strOut.reserve((strBytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= strBytes.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended over their
    // neighbours' bits.
    const uint32_t iTriple = (static_cast<unsigned char>(strBytes[i]) << 16) |
                             (static_cast<unsigned char>(strBytes[i + 1]) << 8) |
                             static_cast<unsigned char>(strBytes[i + 2]);
    for (int iShift = 18; iShift >= 0; iShift -= 6) strOut += kAlphabet[(iTriple >> iShift) & 63];
  }
  const size_t cbRest = strBytes.size() - i;
  if (cbRest != 0) {
    // The absent bytes count as zero bits. A lone 0xFF becomes 0xFF0000, whose first two groups
    // are 63 and 48, giving "/w==".
    uint32_t iTriple = static_cast<unsigned char>(strBytes[i]) << 16;
    if (cbRest == 2) iTriple |= static_cast<unsigned char>(strBytes[i + 1]) << 8;
    strOut += kAlphabet[(iTriple >> 18) & 63];
    strOut += kAlphabet[(iTriple >> 12) & 63];
    strOut += cbRest == 2 ? kAlphabet[(iTriple >> 6) & 63] : '=';
    strOut += '=';
  }
  return strOut;
}

std::string Form_Escape(const std::string &strValue) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string strOut;
  // Only an estimate: each escaped byte grows to three characters, and the string grows further if
  // needed.
  strOut.reserve(strValue.size() + strValue.size() / 8);
  // Unsigned, so that iByte >> 4 stays within 0 to 15 as an index into kHex. A space becomes %20,
  // not "+".
  for (unsigned char iByte : strValue) {
    const bool bPlain = (iByte >= 'A' && iByte <= 'Z') || (iByte >= 'a' && iByte <= 'z') ||
                        (iByte >= '0' && iByte <= '9') || iByte == '-' || iByte == '_' ||
                        iByte == '.' || iByte == '~' || iByte == '*';
    if (bPlain) {
      strOut += static_cast<char>(iByte);
    } else {
      strOut += '%';
      strOut += kHex[iByte >> 4];
      strOut += kHex[iByte & 15];
    }
  }
  return strOut;
}

// Names match exactly, case included. On false *peCharset keeps its former value, so callers must
// test the result before using it.
bool Parse_Charset(const std::string &strName, Charset *peCharset) {
  if (strName == "latin1") {
    *peCharset = Charset::kLatin1;
  } else if (strName == "utf8") {
    *peCharset = Charset::kUtf8;
  } else if (strName == "utf16le") {
    *peCharset = Charset::kUtf16Le;
  } else if (strName == "sjis") {
    *peCharset = Charset::kShiftJis;
  } else {
    return false;
  }
  return true;
}

}  // namespace bench

// Base64 written out plainly, one character and one byte at a time, to hold
// the program's fast codec against. Decoding follows the program's lenient
// rule: a character outside the alphabet counts as 64, "=" as 0, only the
// last two characters shorten the output, and a length that is not a
// multiple of 4 gives empty text.
#ifndef TESTS_BASE64_REFERENCE_H_
#define TESTS_BASE64_REFERENCE_H_

#include <cstdint>
#include <string>

namespace base64_reference {

inline const std::string &Alphabet() {
  static const std::string strAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return strAlphabet;
}

inline std::string Encode(const std::string &strBytes) {
  std::string strOut;
  for (size_t i = 0; i < strBytes.size(); i += 3) {
    uint32_t triple = 0;
    for (size_t k = 0; k < 3; ++k) {
      const uint32_t iByte =
          i + k < strBytes.size() ? static_cast<unsigned char>(strBytes[i + k]) : 0;
      triple |= iByte << (16 - 8 * k);
    }
    for (size_t k = 0; k < 4; ++k) {
      // A sextet made only of missing bytes is padding.
      strOut +=
          k * 6 >= (strBytes.size() - i) * 8 ? '=' : Alphabet()[(triple >> (18 - 6 * k)) & 63];
    }
  }
  return strOut;
}

inline std::string Decode(const std::string &strInput) {
  if (strInput.size() % 4 != 0 || strInput.empty()) return std::string();
  size_t cdDecode = strInput.size() / 4 * 3;
  if (strInput[strInput.size() - 1] == '=') --cdDecode;
  if (strInput[strInput.size() - 2] == '=') --cdDecode;
  std::string strDecoded;
  for (size_t idxInput = 0; idxInput < strInput.size(); idxInput += 4) {
    uint32_t triple = 0;
    for (int iPlace = 0; iPlace < 4; ++iPlace) {
      const char cChar = strInput[idxInput + iPlace];
      const size_t iPos = Alphabet().find(cChar);
      const uint32_t iSextet = cChar == '='                ? 0
                               : iPos == std::string::npos ? 64
                                                           : static_cast<uint32_t>(iPos);
      triple += iSextet << (18 - 6 * iPlace);
    }
    for (int iShift : {16, 8, 0}) {
      if (strDecoded.size() < cdDecode) strDecoded += static_cast<char>((triple >> iShift) & 255);
    }
  }
  return strDecoded;
}

}  // namespace base64_reference

#endif  // TESTS_BASE64_REFERENCE_H_

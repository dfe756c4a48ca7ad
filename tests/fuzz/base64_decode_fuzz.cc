// Fuzzes the Base64 codec with arbitrary bytes: decoding never fails and
// gives exactly the length and bytes of the plain decoding rule; encoding
// then decoding gives back the input.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "text-editor/content_operator.h"

using std::string;

namespace {

void Check(bool bHolds, const char *pszWhat) {
  if (!bHolds) {
    fprintf(stderr, "base64_decode_fuzz: %s\n", pszWhat);
    abort();
  }
}

// The decoding rule one character and one byte at a time.
string Plain_Decode(const string &strInput) {
  static const string strAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (strInput.size() % 4 != 0 || strInput.empty()) return string();
  size_t cdDecode = strInput.size() / 4 * 3;
  if (strInput[strInput.size() - 1] == '=') --cdDecode;
  if (strInput[strInput.size() - 2] == '=') --cdDecode;
  string strDecoded;
  for (size_t idxInput = 0; idxInput < strInput.size(); idxInput += 4) {
    uint32_t triple = 0;
    for (int iPlace = 0; iPlace < 4; ++iPlace) {
      const char cChar = strInput[idxInput + iPlace];
      const size_t iPos = strAlphabet.find(cChar);
      const uint32_t iSextet = cChar == '=' ? 0 : iPos == string::npos ? 64 : iPos;
      triple += iSextet << (18 - 6 * iPlace);
    }
    for (int iShift : {16, 8, 0}) {
      if (strDecoded.size() < cdDecode) strDecoded += static_cast<char>((triple >> iShift) & 255);
    }
  }
  return strDecoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pszData, size_t cbData) {
  const string strInput(reinterpret_cast<const char *>(pszData), cbData);

  const string strDecoded = TXT_Base64_Decode(strInput);
  if (cbData % 4 != 0 || cbData == 0) {
    Check(strDecoded.empty(), "a length that is not a positive multiple of 4 decodes to bytes");
  } else {
    const size_t cdDecode = cbData / 4 * 3 - (strInput[cbData - 1] == '=' ? 1 : 0) -
                            (strInput[cbData - 2] == '=' ? 1 : 0);
    Check(strDecoded.size() == cdDecode, "decoded length differs from the rule");
  }
  Check(strDecoded == Plain_Decode(strInput), "decoded bytes differ from the plain rule");

  const string strEncoded = TXT_Base64_Encode(strInput);
  Check(strEncoded.size() == (cbData + 2) / 3 * 4, "encoded length");
  Check(TXT_Base64_Decode(strEncoded) == strInput, "encode then decode changed the bytes");
  Check(TXT_Base64_Decode(TXT_Base64_Encode(strDecoded)) == strDecoded,
        "decoded bytes do not survive a round trip");
  return 0;
}

// Fuzzes the Base64 codec with arbitrary bytes: decoding never fails and
// gives exactly the length and bytes of the plain decoding rule; encoding
// then decoding gives back the input. Decoding in place gives the same
// bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/base64_reference.h"
#include "text-editor/content_operator.h"

using std::string;

namespace {

void Check(bool bHolds, const char *pszWhat) {
  if (!bHolds) {
    fprintf(stderr, "base64_decode_fuzz: %s\n", pszWhat);
    abort();
  }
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
  Check(strDecoded == base64_reference::Decode(strInput),
        "decoded bytes differ from the plain rule");
  // Decoded where the characters lie, in memory that ends with them.
  char *pInPlace = static_cast<char *>(malloc(cbData == 0 ? 1 : cbData));
  Check(pInPlace != nullptr, "no memory for the copy");
  if (cbData != 0) memcpy(pInPlace, pszData, cbData);
  const size_t cbInPlace = TXT_Base64_Decode_In_Place(pInPlace, cbData);
  Check(string(pInPlace, cbInPlace) == strDecoded, "decoding in place gives other bytes");
  free(pInPlace);

  const string strEncoded = TXT_Base64_Encode(strInput);
  Check(strEncoded.size() == (cbData + 2) / 3 * 4, "encoded length");
  Check(TXT_Base64_Decode(strEncoded) == strInput, "encode then decode changed the bytes");
  Check(TXT_Base64_Decode(TXT_Base64_Encode(strDecoded)) == strDecoded,
        "decoded bytes do not survive a round trip");
  return 0;
}

// The conversion loop's steps, for the module's own callers (the open's text
// and the lossless check); Convert_Content in content_operator.h is the
// whole of it.
#ifndef TEXT_EDITOR_CONVERSION_H_
#define TEXT_EDITOR_CONVERSION_H_

#include <cstddef>
#include <string>

#include "platform/byte_buffer.h"
#include "text-editor/iconv_owner.h"

namespace TEXT_EDITOR {

// The names and the iconv descriptor of one conversion.
struct Conversion {
  const char *pszSource = nullptr;
  const char *pszTarget = nullptr;
  Iconv_Owner oIconv;
};

// Detects the source when asked (on the detection sample of the cbData bytes
// at pData), reports it in strEncodeDetected, and opens iconv for the pair:
// the steps every conversion of a non-empty text takes before any byte is
// converted.
int Begin_Conversion(const char *pszEncodingFrom, const char *pszEncodingTo, bool bDiscardILSEQ,
                     const char *pData, size_t cbData, Conversion &oConv,
                     std::string &strEncodeDetected);

// Converts the text with iconv into oOut, whose room is fixed: four bytes per
// input byte (UTF-32 of ASCII text), and a few more for a byte-order mark and
// the bytes that return a stateful encoding to its initial state. A
// conversion that needs more stops with E2BIG. The room is zero-filled
// memory straight from the kernel, so only what is written becomes resident.
int Convert_With_Iconv(Conversion &oConv, bool bDiscardILSEQ, const char *pData, size_t cbData,
                       Byte_Buffer &oOut);

// Whether Convert_Content("UTF-8", pszEncoding, false, ...) of the cbText
// bytes at pText succeeds and gives exactly the cbExpected bytes at
// pExpected: the output is compared piece by piece, never held whole.
bool Converts_Back_To(const char *pText, size_t cbText, const char *pszEncoding,
                      const char *pExpected, size_t cbExpected);

}  // namespace TEXT_EDITOR

#endif  // TEXT_EDITOR_CONVERSION_H_

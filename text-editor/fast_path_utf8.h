// The two UTF-8 scans that every save and every UTF-8 open makes over the
// whole text: the check that it is well-formed UTF-8, and UTF-8 into
// ISO-8859-1 where it lies. Each comes as a plain loop and, on x86-64, in
// SSE2 (the baseline) and AVX2 forms that give exactly the plain loop's
// results: the same verdict, the same offset, the same output bytes. The
// fastest form the processor runs is chosen once, on first use.
#ifndef TEXT_EDITOR_FAST_PATH_UTF8_H_
#define TEXT_EDITOR_FAST_PATH_UTF8_H_

#include <cstddef>

namespace TEXT_EDITOR {

struct Utf8_Scan_Form {
  const char *pszName;  // "plain", "sse2", "avx2"
  // The length of the well-formed UTF-8 prefix of the cb bytes at p: cb
  // when the whole text is well-formed, else the offset of the first byte
  // of the first sequence that is not (a byte that begins none, an overlong
  // form, a surrogate, past U+10FFFF, cut off by the end).
  size_t (*pfnValidPrefix)(const unsigned char *p, size_t cb);
  // Well-formed UTF-8 with nothing above U+00FF as ISO-8859-1 at pOut,
  // which has room for cbIn bytes and may be pIn: the end of the output.
  // Null for any other text, and then nothing at pOut has been written.
  // Bytes past the returned end are unspecified.
  char *(*pfnToLatin1)(const unsigned char *pIn, size_t cbIn, char *pOut);
};

// The forms this processor runs, the plain loop first; *pnForms receives
// their number.
const Utf8_Scan_Form *Utf8_Scan_Forms(size_t *pnForms);

// The last (fastest) of them, chosen on the first call.
const Utf8_Scan_Form &Utf8_Scan();

}  // namespace TEXT_EDITOR

#endif  // TEXT_EDITOR_FAST_PATH_UTF8_H_

// The charset names that ICU's detector gives, and the names under which GNU
// libiconv converts the same bytes.
#ifndef TEXT_EDITOR_DETECTED_CHARSET_H_
#define TEXT_EDITOR_DETECTED_CHARSET_H_

#include <cstddef>

struct Detected_Charset {
  const char *pszDetected;  // as ICU's detector names it
  const char *pszIconv;     // the same bytes as GNU libiconv names them
};

// Every name that ICU's detector can give: its recognisers' names, and the
// windows-125x names that the ISO-8859 recognisers give for text with C1
// bytes.
extern const Detected_Charset kDetectedCharsets[];
extern const size_t kDetectedCharsetCount;

// The libiconv name for a name the detector gave, a constant that outlives
// the detector; null for a name the detector is not known to give.
const char *Iconv_Name_For_Detected(const char *pszDetected);

#endif  // TEXT_EDITOR_DETECTED_CHARSET_H_

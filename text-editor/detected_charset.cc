// The charset names of ICU's detector. See detected_charset.h.
#include "text-editor/detected_charset.h"

#include <cstring>

// Most names are libiconv's too. The others:
// - "ISO-8859-8-I" is Hebrew text in logical order, in the bytes of
//   ISO-8859-8; the "-I" tells the order, not other bytes.
// - "IBM424_rtl"/"IBM424_ltr" and "IBM420_rtl"/"IBM420_ltr" are Hebrew and
//   Arabic text in the EBCDIC code pages 424 and 420, told apart by the
//   direction of the text. A libiconv without EBCDIC converters knows
//   neither, so such a file is answered as one whose encoding cannot be
//   converted, never guessed as another charset.
const Detected_Charset kDetectedCharsets[] = {
    {"UTF-8", "UTF-8"},
    {"UTF-16BE", "UTF-16BE"},
    {"UTF-16LE", "UTF-16LE"},
    {"UTF-32BE", "UTF-32BE"},
    {"UTF-32LE", "UTF-32LE"},
    {"ISO-8859-1", "ISO-8859-1"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-9", "ISO-8859-9"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"KOI8-R", "KOI8-R"},
    {"Shift_JIS", "Shift_JIS"},
    {"GB18030", "GB18030"},
    {"EUC-JP", "EUC-JP"},
    {"EUC-KR", "EUC-KR"},
    {"Big5", "Big5"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"ISO-2022-KR", "ISO-2022-KR"},
    {"ISO-2022-CN", "ISO-2022-CN"},
    {"IBM424_rtl", "IBM424"},
    {"IBM424_ltr", "IBM424"},
    {"IBM420_rtl", "IBM420"},
    {"IBM420_ltr", "IBM420"},
};
const size_t kDetectedCharsetCount = sizeof(kDetectedCharsets) / sizeof(kDetectedCharsets[0]);

const char *Iconv_Name_For_Detected(const char *pszDetected) {
  if (pszDetected == nullptr) return nullptr;
  for (const Detected_Charset &tCharset : kDetectedCharsets) {
    if (strcmp(tCharset.pszDetected, pszDetected) == 0) return tCharset.pszIconv;
  }
  return nullptr;
}

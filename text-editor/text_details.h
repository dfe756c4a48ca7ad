// What an open with details tells about a file's text beyond its encoding,
// and where a save's text stops fitting its encoding.
#ifndef TEXT_EDITOR_TEXT_DETAILS_H_
#define TEXT_EDITOR_TEXT_DETAILS_H_

#include <cstddef>
#include <string>

namespace TEXT_EDITOR {

// The line ends of a text, as an open reports them.
enum class Line_Ends { kNone, kLf, kCrLf, kCr, kMixed };

// "none", "LF", "CRLF", "CR" or "mixed".
const char *Line_Ends_Name(Line_Ends eLineEnds);

struct Text_Shape {
  // The text begins with U+FEFF: the file's byte-order mark.
  bool bBom = false;
  Line_Ends eLineEnds = Line_Ends::kNone;
  // The text holds a character that no text file has: NUL, or a C0 control
  // other than BEL, BS, TAB, LF, VT, FF, CR and ESC.
  bool bBinary = false;
};

// The shape of cbText bytes of UTF-8 text. A CR LF pair is one line end; a
// CR alone and an LF alone are one each.
Text_Shape Shape_Of_Text(const char *pszText, size_t cbText);

// The first character of a UTF-8 text that an encoding cannot hold.
struct Unfit_Char {
  std::string strChar;  // its UTF-8 bytes; U+FFFD for bytes that are not UTF-8
  size_t nLine = 0;     // 1-based, lines ended as Shape_Of_Text counts them
  size_t nColumn = 0;   // 1-based, in characters (code points) of its line
};

// Finds the first character of strText (UTF-8) that converting it into
// pszEncoding, as a save does without discarding, stops at. 1 with tUnfit
// filled, 0 when the whole text converts, or a negative errno (-ENOMEM,
// -EINVAL for an encoding the converter does not know).
int Find_First_Unfit(const std::string &strText, const char *pszEncoding, Unfit_Char &tUnfit);

}  // namespace TEXT_EDITOR

#endif  // TEXT_EDITOR_TEXT_DETAILS_H_

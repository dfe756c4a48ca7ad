// Deterministic inputs for the benchmarks: text that looks like a log or a
// document in a European language, in ISO-8859-1, UTF-8, UTF-16LE or Shift_JIS, and
// plain random bytes. The same seed always gives the same bytes, so two runs
// measure the same work.
#ifndef BENCH_BENCH_TEXT_H_
#define BENCH_BENCH_TEXT_H_

#include <cstddef>
#include <string>

namespace bench {

enum class Charset {
  kLatin1,    // ISO-8859-1: only characters up to U+00FF
  kUtf8,      // UTF-8, with characters beyond Latin-1 (Greek, CJK, emoji)
  kUtf16Le,   // the UTF-8 text's characters as UTF-16LE, no byte-order mark
  kShiftJis,  // Japanese words among ASCII log lines, in Shift_JIS
};

// Exactly cbSize bytes of text in the charset (cbSize even for UTF-16LE;
// an odd size gets one byte less). Never ends inside a character.
std::string Make_Text(Charset eCharset, size_t cbSize);

// cbSize pseudo-random bytes, every value 0-255 possible.
std::string Make_Random_Bytes(size_t cbSize);

// Standard Base64 with padding, written independently of the program's
// codec and of OpenSSL, for building request bodies.
std::string Reference_Base64(const std::string &strBytes);

// A form value with "+", "/", "=", "%", "&" and every byte outside the
// printable ASCII range percent-escaped, as a browser's form encoding does
// for Base64 text.
std::string Form_Escape(const std::string &strValue);

// Parses "latin1", "utf8", "utf16le" or "sjis"; false for anything else.
bool Parse_Charset(const std::string &strName, Charset *peCharset);

}  // namespace bench

#endif  // BENCH_BENCH_TEXT_H_

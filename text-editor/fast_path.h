// The one place where charset names choose a road: which conversions the
// program does itself, without GNU libiconv, and with which function.
//
// Names are compared as libiconv compares them (ASCII letters in either
// case), and each charset that has a road of its own is known under every
// name libiconv gives it: "utf-8", "latin1", "L1", "CP819" and "sjis" take
// the same road as "UTF-8", "ISO-8859-1" and "Shift_JIS". A name libiconv
// reads otherwise (with a "//" suffix, say) goes to libiconv.
//
// A road without libiconv is taken only where its outcome is certain to be
// the one libiconv gives; a converter that meets text it cannot be sure of
// says so, and the whole text then goes to libiconv, which decides the
// result and the discarding of bad sequences.
#ifndef TEXT_EDITOR_FAST_PATH_H_
#define TEXT_EDITOR_FAST_PATH_H_

#include <cstddef>
#include <string>

namespace TEXT_EDITOR {

// The charsets with a road of their own.
enum class Fast_Charset { kOther, kUtf8, kLatin1, kUtf16Be, kUtf16Le, kShiftJis };

// libiconv's charset of the name among those above; kOther for every other
// name (null included).
Fast_Charset Fast_Charset_Of(const char *pszName);

// How a text goes from one charset into another.
enum class Fast_Road {
  kIconv,    // libiconv converts it
  kKeep,     // well-formed UTF-8 is its own conversion (anything else: libiconv)
  kLatin1,   // ISO-8859-1 into UTF-8: every byte is one character, and an open
             // keeps the bytes, converting them piece by piece as they are written
  kConvert,  // pfnConvert, or pfnAppend, converts it, or says that libiconv must
};

// Writes the conversion of cbIn bytes at pIn at pOut, which has room for
// Fast_Path::Room(pIn, cbIn) bytes; returns the end of what it wrote, or
// null when libiconv must decide.
typedef char *(*Fast_Converter)(const unsigned char *pIn, size_t cbIn, char *pOut);

// pfnConvert's work, telling also whether converting the output back into
// the source's charset, as a save without force_save does, gives exactly
// the input (*pbRoundTrips), where that is known along the way.
typedef char *(*Fast_Round_Trip_Converter)(const unsigned char *pIn, size_t cbIn, char *pOut,
                                           bool *pbRoundTrips);

// Receives a conversion's output in pieces, in order; false stops the
// conversion.
struct Piece_Sink {
  bool (*pfnTake)(void *pContext, const char *pData, size_t cbData);
  void *pContext;
};

// Gives the conversion of cbIn bytes at pIn to oSink in pieces of a few
// KiB made on the stack, so that no room is cleared before it is written.
// False when libiconv must decide, or when oSink refused a piece.
typedef bool (*Fast_Appender)(const unsigned char *pIn, size_t cbIn, const Piece_Sink &oSink);

// The road of one pair of charsets.
struct Fast_Path {
  Fast_Road eRoad = Fast_Road::kIconv;
  // kLatin1 and kConvert: one of the two is set.
  Fast_Converter pfnConvert = nullptr;
  Fast_Appender pfnAppend = nullptr;
  // The output room pfnConvert needs, or that pfnAppend's output may take
  // at most (reserved for it up front); SIZE_MAX when it would not fit in
  // memory.
  size_t (*pfnRoom)(const unsigned char *pIn, size_t cbIn) = nullptr;
  // kConvert: the text must be well-formed UTF-8 (Is_Utf8) first.
  bool bUtf8First = false;
  // pfnConvert's output never passes its input, so pOut may be pIn.
  bool bInPlace = false;
  // Where there is one: pfnConvert that also tells whether the text comes
  // back whole.
  Fast_Round_Trip_Converter pfnConvertChecking = nullptr;

  size_t Room(const unsigned char *pIn, size_t cbIn) const { return pfnRoom(pIn, cbIn); }
};

// The road from pszSource into pszTarget, the names as the converter opens
// them.
Fast_Path Fast_Path_For(const char *pszSource, const char *pszTarget);

// The spellings that mean one thing to the program itself, not to libiconv:
// an open reports a source of either UTF-16 byte order spelt exactly
// "UTF-16BE" or "UTF-16LE" as kUtf16Reported, and a save into that name is
// big-endian without a byte-order mark. Every other name is reported and
// opened as it is spelt.
constexpr const char *kUtf16Reported = "UTF-16";
// The name of the source as an open reports it.
const char *Reported_Charset(const char *pszSource);
// The name the converter opens for a save's target.
const char *Target_Charset(const char *pszTarget);

// 1 for UTF-16BE, 0 for UTF-16LE (under any of libiconv's names), -1 for
// any other charset.
int Utf16_Order(const char *pszName);

// Whether reading bytes in the charset and writing the text back in it is
// certain to give the same bytes without converting back: 1 for ISO-8859-1
// (every byte is a character written back as that byte), 0 for UTF-8 (the
// same bytes exactly when the text is the bytes), -1 when only converting
// back tells.
int Lossless_Without_Converting(const char *pszCharset);

// ISO-8859-1 as UTF-8 into room for two bytes per input byte: the road the
// open's kept bytes take piece by piece.
char *Latin1_To_Utf8(const unsigned char *pIn, size_t cbIn, char *pOut);

}  // namespace TEXT_EDITOR

#endif  // TEXT_EDITOR_FAST_PATH_H_

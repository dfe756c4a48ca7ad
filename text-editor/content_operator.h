// Moving text between the browser, memory and the disk: the Base64 codec
// (base64.cc), character-encoding detection (detection.cc) and conversion
// (conversion.cc, with the roads of fast_path.h), the open's text
// (open_text.cc) and the file reader (reader.cc). The writer is declared in
// content_writer.h.
//
// Routines that can fail return a result code: negative for a failure (a
// negated errno value, or one of the codes below), zero or positive for
// success.
#ifndef TEXT_EDITOR_CONTENT_OPERATOR_H_
#define TEXT_EDITOR_CONTENT_OPERATOR_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_buffer.h"
#include "platform/status.h"

// The program's own result codes (kResultNoConversion, kResultFailed,
// kResultChanged, kResultInUse) are in platform/status.h.
// The largest file that is read: 10 MiB.
constexpr long long kMaxFileSize = 10485760;

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks). Empty
// text for a non-empty input means that there was no memory for the result.
std::string TXT_Base64_Encode(const std::string &strInput);
// Lenient Base64 decoding: never rejects a character; empty text when the
// input length is not a multiple of 4. Any other non-empty input gives at
// least one byte, so empty text for it means that there was no memory for
// the result.
std::string TXT_Base64_Decode(const std::string &strInput);
// The same for cbInput bytes at pszInput, which need not be a string.
std::string TXT_Base64_Decode(const char *pszInput, size_t cbInput);
// The same decoding where the cbData characters at pData lie: the bytes take
// the place of the characters from pData on, and their number is returned
// (0 when cbData is not a multiple of 4; the bytes are then unchanged).
size_t TXT_Base64_Decode_In_Place(char *pData, size_t cbData);

// Converts strText from pszEncodingFrom to pszEncodingTo. A null, empty or
// "auto" source asks for detection. strEncodeDetected receives the source
// encoding as it should be reported ("UTF-16" for either UTF-16 byte order).
int Convert_Content(const char *pszEncodingFrom, const char *pszEncodingTo, bool bDiscardILSEQ,
                    std::string strText, std::string &strOutput, std::string &strEncodeDetected);

// The text a conversion gives: cbData bytes at pData, which are either the
// input's own, converted where they lay, or held by strOwned or oOwned.
struct Converted_Bytes {
  const char *pData = nullptr;
  size_t cbData = 0;
  std::string strOwned;
  Byte_Buffer oOwned;
};

// Convert_Content of the cbText bytes at pText, without a copy of them: a
// conversion whose output is never longer than its input (UTF-8 as it is,
// UTF-8 into ISO-8859-1) is made where the text lies, any other into memory
// of oOut's own. After a failure the bytes at pText are as they were, and
// oOut.pData is null when it came before any byte was converted (names the
// converter does not know).
int Convert_Content_In_Place(const char *pszEncodingFrom, const char *pszEncodingTo,
                             bool bDiscardILSEQ, char *pText, size_t cbText, Converted_Bytes &oOut,
                             std::string &strEncodeDetected);

// ICU's matches for the sample that a detecting Convert_Content looks at,
// best first, at most nMax of them: each under the name the conversion
// would use, once, and only names that the converter can open.
struct Charset_Match {
  std::string strName;
  int iConfidence;
};
int Detect_Charset_Matches(const std::string &strText, size_t nMax,
                           std::vector<Charset_Match> &vecMatches);

// One run of ICU's detector over the sample a detecting Convert_Content
// looks at: pszBest is the name of its best match as Convert_Content
// converts from it (null when ICU has no match, or one the program does not
// know, where the conversion reads UTF-8), and vecOthers the other matches
// as Detect_Charset_Matches gives them, at most nMaxOthers. Converting from
// pszBest (or "UTF-8") gives what converting with detection gives.
struct Charset_Detection {
  const char *pszBest = nullptr;
  std::vector<Charset_Match> vecOthers;
};
int Detect_Charset(const std::string &strText, size_t nMaxOthers, Charset_Detection &tDetection);
// The same for the cbData bytes at pData.
int Detect_Charset(const char *pData, size_t cbData, size_t nMaxOthers,
                   Charset_Detection &tDetection);

// ICU's name of the first of its UTF-8, UTF-16BE, UTF-16LE, UTF-32BE and
// UTF-32LE recognisers that gives the sample a confidence of 100, computed
// without ICU, or null when none does. It is then ICU's best match for the
// sample: those recognisers run first, no confidence passes 100, and the
// matches are sorted stably.
const char *Certain_Unicode_Charset(const char *pszSample, size_t cbSample);

namespace TEXT_EDITOR {
// Whether cbText bytes are well-formed UTF-8 (no overlong form, no
// surrogate, nothing above U+10FFFF): the fast paths' own check.
bool Is_Utf8(const char *pszText, size_t cbText);
}  // namespace TEXT_EDITOR

// The bytes a suggestion looks at: the first 64 KiB.
constexpr size_t kSuggestSampleSize = 65536;
// A second opinion on the charset of strText's first kSuggestSampleSize
// bytes, from uchardet, under the name the converter opens and a save takes
// ("windows-1251" for uchardet's "WINDOWS-1251"). strCharset is empty when
// uchardet names no charset, names plain ASCII, or one the converter lacks.
int Suggest_Charset(const std::string &strText, std::string &strCharset);
// The same for the cbData bytes at pData.
int Suggest_Charset(const char *pData, size_t cbData, std::string &strCharset);

// The version of a file as fstat describes it: a short opaque text that
// changes whenever the content may have changed (device, inode, size,
// modification and change times).
std::string File_Version(const struct stat &tStat);

// Loads a regular file of at most kMaxFileSize bytes. The open reads
// through Read_Content_Bytes, into memory it can convert in place; this
// form stays in the interface for the programs that link to the reader.
int Read_Content(const char *pszFile, std::string &strContent);

// What an open with details tells of the file it read, asked of the file
// while it is open: whether a symbolic link in the path's last place led to
// it, and whether the process may write it.
struct Read_File_Facts {
  bool bLink = false;
  bool bWritable = false;
};

// Read_Content into a buffer that is not cleared first; with pstrVersion,
// the version of the file read, taken from its descriptor before reading;
// with ptFacts, those of the file read.
int Read_Content_Bytes(const char *pszFile, Byte_Buffer &oContent,
                       std::string *pstrVersion = nullptr, Read_File_Facts *ptFacts = nullptr);

// The text of an open in the least memory: the file's own bytes where they
// are the UTF-8 text already or ISO-8859-1 (converted piece by piece while
// the Base64 is written), else the UTF-8 text converted whole.
class Open_Text {
 public:
  // Takes over the file's bytes and gives what Convert_Content(pszEncodingFrom,
  // "UTF-8", true, ...) gives: the same result code and reported encoding,
  // and a text whose Base64 Write_Base64 writes. Nothing is written here, so
  // a failure can still be answered on its own. With bKeepFile the file's
  // bytes stay at hand beside a converted text (File_Data); else they are
  // kept only where they are the text.
  int Prepare(const char *pszEncodingFrom, Byte_Buffer &oFile, std::string &strEncodeDetected,
              bool bKeepFile = false);
  // Writes the Base64 of the UTF-8 text to pfOut in pieces of a few KiB;
  // cannot fail for lack of memory. False when a write fails.
  bool Write_Base64(FILE *pfOut) const;
  // The same through a write function (the program's reply writer), which
  // gets the pieces in order and answers false when a write failed.
  bool Write_Base64(bool (*pfnWrite)(const char *pData, size_t cbData)) const;

  // The text: UTF-8, or with Is_Latin1 the file's ISO-8859-1 bytes, each a
  // character of its own.
  const char *Text_Data() const { return m_bTextIsFile ? m_oFile.pData : m_oText.pData; }
  size_t Text_Size() const { return m_bTextIsFile ? m_oFile.cbData : m_oText.cbData; }
  bool Is_Latin1() const { return m_bLatin1; }
  // Whether converting the text back into the charset it was read in, as a
  // save without force_save does, gives exactly the file's bytes: 1 or 0
  // where Prepare with bKeepFile learnt it along the way, else -1.
  int Round_Trips() const { return m_iRoundTrips; }
  // The file's bytes, after Prepare with bKeepFile.
  const char *File_Data() const { return m_oFile.pData; }
  size_t File_Size() const { return m_oFile.cbData; }

 private:
  bool Write_Base64_To(bool (*pfnWrite)(void *pContext, const char *pData, size_t cbData),
                       void *pContext) const;

  Byte_Buffer m_oFile;
  Byte_Buffer m_oText;  // empty while the text is the file's bytes
  bool m_bTextIsFile = true;
  bool m_bLatin1 = false;
  int m_iRoundTrips = -1;
};

#endif  // TEXT_EDITOR_CONTENT_OPERATOR_H_

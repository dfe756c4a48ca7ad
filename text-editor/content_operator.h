// Moving text between the browser, memory and the disk: the Base64 codec,
// character-encoding detection and conversion, and the file reader and
// writer.
//
// Routines that can fail return a result code: negative for a failure (a
// negated errno value, or one of the codes below), zero or positive for
// success.
#ifndef TEXT_EDITOR_CONTENT_OPERATOR_H_
#define TEXT_EDITOR_CONTENT_OPERATOR_H_

#include <string>

// The requested pair of encodings cannot be converted.
constexpr int kResultNoConversion = -153;
// An operation of the program itself failed.
constexpr int kResultFailed = -161;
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

// Converts strText from pszEncodingFrom to pszEncodingTo. A null, empty or
// "auto" source asks for detection. strEncodeDetected receives the source
// encoding as it should be reported ("UTF-16" for either UTF-16 byte order).
int Convert_Content(const char *pszEncodingFrom, const char *pszEncodingTo, bool bDiscardILSEQ,
                    std::string strText, std::string &strOutput, std::string &strEncodeDetected);

// Loads a regular file of at most kMaxFileSize bytes.
int Read_Content(const char *pszFile, std::string &strContent);

// Stores strContent at pszFile as pszUser: in place when bKeepOwnMode is set
// and the target is an existing regular file, else through a temporary file
// renamed over the target.
int Write_Content_File(int idAuthType, const char *pszUser, bool bKeepOwnMode, const char *pszFile,
                       std::string strContent);

#endif  // TEXT_EDITOR_CONTENT_OPERATOR_H_

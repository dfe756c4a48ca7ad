// The CGI request parser: parameters from the query string and from a
// urlencoded or multipart/form-data body.
//
// Parsing works in place: the caller's buffer is decoded where it lies and
// every parameter is a span of it, so a large body costs one buffer and one
// pass. Every value is followed by a NUL byte inside the buffer, so it can be
// handed out as a C string; a value may hold NUL bytes of its own (from %00
// or from a file part), which its length keeps.
#ifndef PLATFORM_LINUX_REQUEST_PARSER_H_
#define PLATFORM_LINUX_REQUEST_PARSER_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_buffer.h"

namespace TEXT_EDITOR {

// One request parameter; both spans point into a parser-owned buffer.
struct Cgi_Param {
  const char *pName;
  size_t cbName;
  const char *pValue;  // NUL-terminated at pValue[cbValue]
  size_t cbValue;
};

// The largest body that is read.
constexpr size_t kMaxBodyBytes = 256u * 1024u * 1024u;

// The most parameters that one source (the body, the query string) gives:
// its first ones. The program reads six names; the cap keeps a body of
// countless tiny pairs from costing more than the body itself.
constexpr size_t kMaxParams = 64;

// Decodes an HTML form component in place: '+' becomes a space and %XX the
// byte XX; a '%' not followed by two hex digits stays as it is. Returns the
// decoded length (never more than cbData).
size_t Form_Decode_In_Place(char *pData, size_t cbData);

// Appends the pairs of "name=value&name=value" to vecParams, in order, at
// most kMaxParams of them; the rest of the text is left as it is.
// pData[cbData] must be writable: it may receive a value's terminating NUL.
// A pair without '=' is a name with an empty value; empty pairs are skipped.
void Parse_Urlencoded(char *pData, size_t cbData, std::vector<Cgi_Param> &vecParams);

// The boundary of a "multipart/form-data; boundary=..." content type,
// quoted or not. False when the type is another one or names no boundary.
bool Multipart_Boundary(const char *pszContentType, std::string &strBoundary);

// True when the media type (parameters aside) is
// application/x-www-form-urlencoded.
bool Is_Urlencoded(const char *pszContentType);

// Appends the named parts of a multipart/form-data body to vecParams, at
// most kMaxParams of them (the first ones): a part
// without a file name is a parameter holding its text, a part with one a
// parameter holding the file's bytes; parts without a name are skipped.
// pData[cbData] must be writable. Returns 0, or negative (and appends
// nothing) when the body is malformed or its closing delimiter is missing.
int Parse_Multipart(char *pData, size_t cbData, const std::string &strBoundary,
                    std::vector<Cgi_Param> &vecParams);

// The integer value of a flag parameter: an optional sign and decimal digits
// within the range of int, or "true" (1) or "false" (0). Returns 0 after
// storing the value, non-zero for any other text.
int Parse_Flag_Text(const char *pszText, int *piValue);

// What the parser needs of the CGI environment.
struct Request_Env {
  const char *pszMethod = nullptr;         // REQUEST_METHOD
  const char *pszQuery = nullptr;          // QUERY_STRING
  const char *pszContentType = nullptr;    // CONTENT_TYPE
  const char *pszContentLength = nullptr;  // CONTENT_LENGTH
};

// Where a request's body comes from: pfnRead reads up to cbBuffer bytes into
// pBuffer and returns their number, 0 at the end, or -1 with errno set, as
// read(2) does.
struct Body_Source {
  ssize_t (*pfnRead)(void *pContext, char *pBuffer, size_t cbBuffer) = nullptr;
  void *pContext = nullptr;
};

// A body source that reads the file descriptor that pContext points to.
ssize_t Read_Fd(void *pContext, char *pBuffer, size_t cbBuffer);

// One parsed request: the body's parameters first, then the query string's,
// so that the first match of a name is the one that counts.
class Request {
 public:
  // Parses the query string and, when bReadBody is set and the method is
  // POST, exactly CONTENT_LENGTH bytes read from fdBody. Returns 0, or
  // negative when a body was due but could not be read whole or understood;
  // the query string's parameters are there either way, the body's only
  // after a complete and well-formed body.
  int Parse(const Request_Env &oEnv, bool bReadBody, int fdBody);
  // The same with the body read from oBody.
  int Parse(const Request_Env &oEnv, bool bReadBody, const Body_Source &oBody);

  // The first parameter of that name, or null.
  const Cgi_Param *Find(const char *pszName) const;

  // The bytes of fdBody that the last Parse read.
  size_t Body_Bytes_Read() const { return m_cbBodyRead; }

  // CONTENT_LENGTH as the last Parse read it, at most one past the largest
  // body that is read; false when it was absent or not decimal digits.
  bool Content_Length(size_t *pcbBody) const {
    if (m_bHasLength) *pcbBody = m_cbLength;
    return m_bHasLength;
  }

 private:
  int Parse_Body(const Request_Env &oEnv, const Body_Source &oBody);

  Byte_Buffer m_oBody;
  std::unique_ptr<char[]> m_oQuery;
  std::vector<Cgi_Param> m_vecParams;
  size_t m_cbBodyRead = 0;
  bool m_bHasLength = false;
  size_t m_cbLength = 0;
};

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_REQUEST_PARSER_H_

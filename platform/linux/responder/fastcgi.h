// The FastCGI protocol as the responder speaks it: one responder request
// per connection, its parameters read whole and bounded before anything
// else happens, its body read from the STDIN records straight into the
// caller's buffer, its reply written as STDOUT records.
//
// The head of a connection (the begin record and the parameters, up to the
// empty PARAMS record) is scanned as it arrives, from bytes the caller
// keeps: Scan_Fcgi_Head goes on where it stopped, so bytes are looked at
// once however they arrive, and it answers kTooLarge as soon as the
// parameters pass their bound. The head's bytes may be read by one process
// and the rest of the connection by another (the bytes read past the head
// are handed on with the connection).
#ifndef PLATFORM_LINUX_RESPONDER_FASTCGI_H_
#define PLATFORM_LINUX_RESPONDER_FASTCGI_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace TEXT_EDITOR {

constexpr unsigned char kFcgiBeginRequest = 1;
constexpr unsigned char kFcgiAbortRequest = 2;
constexpr unsigned char kFcgiEndRequest = 3;
constexpr unsigned char kFcgiParams = 4;
constexpr unsigned char kFcgiStdin = 5;
constexpr unsigned char kFcgiStdout = 6;
constexpr unsigned char kFcgiStderr = 7;
constexpr uint16_t kFcgiResponder = 1;
constexpr size_t kFcgiHeaderBytes = 8;
// The largest content of one record written, a multiple of 8 so that no
// record needs padding.
constexpr size_t kMaxFcgiWrittenContent = 65528;

// The parameters of a request in all (names, values and their lengths), as
// web servers bound a request's headers; and the head's bytes in all, its
// record headers and padding included.
constexpr size_t kMaxFcgiParamBytes = 65536;
constexpr size_t kMaxFcgiHeadBytes = 2 * kMaxFcgiParamBytes;

enum class Fcgi_Head_Result {
  kMore,          // the head is not whole yet
  kDone,          // the parameters are whole (cbHead bytes)
  kTooLarge,      // past kMaxFcgiParamBytes or kMaxFcgiHeadBytes
  kNotResponder,  // a begin record for another role
  kBad,           // not FastCGI, or a record out of its place
};

// What Scan_Fcgi_Head found so far on one connection.
struct Fcgi_Head {
  size_t cbScanned = 0;  // bytes looked at, up to a record's end
  bool bBegun = false;
  uint16_t idRequest = 0;
  uint16_t idRole = 0;
  size_t cbHead = 0;      // once kDone: the bytes up to the params' end
  std::string strParams;  // the parameters' stream, the records joined
};

// Scans pData[0, cbData), the connection's bytes from its first one, from
// where the last call stopped.
Fcgi_Head_Result Scan_Fcgi_Head(Fcgi_Head &oHead, const unsigned char *pData, size_t cbData);

// The parameters of a whole head, looked up by name: the first of a name
// counts. Each value is a NUL-terminated copy that lives as long as the
// object.
class Fcgi_Params {
 public:
  // False when the stream's name-value pairs do not add up.
  bool Parse(const std::string &strStream);
  const char *Get(const char *pszName) const;
  // Overwrites and releases what the parameters held.
  void Clear();

 private:
  // "name\0value\0" for each pair, in the stream's order.
  std::string m_strPairs;
};

// Writes every byte, or fails (errno set).
bool Write_Fully(int fd, const void *pData, size_t cbData);

// Writes one stream's content as records of request idRequest (an empty
// content: the stream's end record).
bool Write_Fcgi_Records(int fd, unsigned char idType, uint16_t idRequest, const char *pData,
                        size_t cbData);

// Ends the reply of request idRequest: the last of its content (at most
// kMaxFcgiWrittenContent bytes, none when cbData is 0), the stream's end
// and the end record, in one write when it can.
bool Write_Fcgi_Reply_End(int fd, uint16_t idRequest, const char *pData, size_t cbData);

// Fills pOut (16 bytes) with the end record of request idRequest.
void Fcgi_End_Record(uint16_t idRequest, unsigned char idProtocolStatus, unsigned char *pOut);

// A complete reply of the responder's own, without the program: a plain
// text with an HTTP status, the stream's end and the end record.
bool Write_Fcgi_Status_Reply(int fd, uint16_t idRequest, const char *pszStatusAndText);

// The body of a request: the STDIN records after the head, from bytes read
// already (pPending) and then from the connection.
class Fcgi_Body_Reader {
 public:
  Fcgi_Body_Reader(int fd, uint16_t idRequest, const unsigned char *pPending, size_t cbPending)
      : m_fd(fd), m_idRequest(idRequest), m_pPending(pPending), m_cbPending(cbPending) {}

  // Up to cbBuffer bytes of the body; 0 at its end; -1 with errno EIO when
  // the connection ends or breaks the protocol before it (a read that the
  // signal handler interrupted is tried again).
  ssize_t Read(char *pBuffer, size_t cbBuffer);
  // Whether the body's end record was read.
  bool Ended() const { return m_bEnded; }

 private:
  ssize_t Read_Raw(void *pBuffer, size_t cbBuffer);
  bool Read_Exactly(void *pBuffer, size_t cbBuffer);
  bool Skip(size_t cbSkip);

  int m_fd;
  uint16_t m_idRequest;
  const unsigned char *m_pPending;
  size_t m_cbPending;
  size_t m_cbContentLeft = 0;
  size_t m_cbPaddingLeft = 0;
  bool m_bEnded = false;
  bool m_bBroken = false;
};

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_RESPONDER_FASTCGI_H_

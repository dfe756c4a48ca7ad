// The FastCGI protocol. See fastcgi.h.
#include "platform/linux/responder/fastcgi.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace TEXT_EDITOR {

namespace {

// Turns the bytes of one connection into a FastCGI request and wraps the reply in records. The
// head is scanned over as many calls as it takes, its state kept in Fcgi_Head; the parameter
// stream gathered there is what Fcgi_Params::Parse splits into pairs for lookup. Fcgi_Body_Reader
// then takes up the records after the head, first from bytes already in memory and then from the
// descriptor. The writers go the other way: they put a header before each piece of content, and an
// empty STDOUT record followed by an end record closes the reply.
constexpr unsigned char kFcgiVersion = 1;

// The lengths are widened to size_t so that header, content and padding can be added without
// overflow. The version byte is not kept; callers check it on the raw bytes.
struct Record_Header {
  unsigned char idType;
  uint16_t idRequest;
  size_t cbContent;
  size_t cbPadding;
};

// Needs eight readable bytes. Two-byte fields come high byte first: 0x01 0x02 gives 258.
Record_Header Read_Header(const unsigned char *p) {
  Record_Header tHeader;
  tHeader.idType = p[1];
  tHeader.idRequest = static_cast<uint16_t>((p[2] << 8) | p[3]);
  tHeader.cbContent = static_cast<size_t>((p[4] << 8) | p[5]);
  tHeader.cbPadding = p[6];
  return tHeader;
}

// Only the low 16 bits of cbContent are stored, so callers must keep a record's content within
// 65535 bytes. The padding length is zero, so the next header must follow the content directly.
void Fill_Header(unsigned char *p, unsigned char idType, uint16_t idRequest, size_t cbContent) {
  p[0] = kFcgiVersion;
  p[1] = idType;
  p[2] = static_cast<unsigned char>(idRequest >> 8);
  p[3] = static_cast<unsigned char>(idRequest & 0xff);
  p[4] = static_cast<unsigned char>(cbContent >> 8);
  p[5] = static_cast<unsigned char>(cbContent & 0xff);
  p[6] = 0;
  p[7] = 0;
}

// A name-value pair's length: one byte below 128, else four with the top
// bit set. False when the stream ends inside it.
bool Read_Length(const std::string &strStream, size_t &iAt, size_t &cbLength) {
  // Both failing returns leave iAt and cbLength as they were.
  if (iAt >= strStream.size()) return false;
  const unsigned char c = static_cast<unsigned char>(strStream[iAt]);
  if (c < 0x80) {
    cbLength = c;
    iAt += 1;
    return true;
  }
  if (strStream.size() - iAt < 4) return false;
  // The top bit only marks the long form and is masked off: 80 00 01 00 gives 256. The casts to
  // unsigned char keep bytes above 0x7f from being sign-extended into the higher bits.
  cbLength = (static_cast<size_t>(c & 0x7f) << 24) |
             (static_cast<size_t>(static_cast<unsigned char>(strStream[iAt + 1])) << 16) |
             (static_cast<size_t>(static_cast<unsigned char>(strStream[iAt + 2])) << 8) |
             static_cast<size_t>(static_cast<unsigned char>(strStream[iAt + 3]));
  iAt += 4;
  return true;
}

}  // namespace

// Record by record from oHead.cbScanned; a record is taken only when it is
// all there. Management records (request id 0) before the parameters' end
// are passed over: a responder of one request per connection has nothing
// to tell about itself.
Fcgi_Head_Result Scan_Fcgi_Head(Fcgi_Head &oHead, const unsigned char *pData, size_t cbData) {
  // Each call must pass the same bytes from the connection's first one, with cbData no smaller
  // than before; otherwise the subtractions of cbScanned below would wrap. cbScanned moves by
  // whole records only, so a record cut short is looked at again from its header.
  while (true) {
    if (oHead.cbScanned > kMaxFcgiHeadBytes) return Fcgi_Head_Result::kTooLarge;
    if (cbData - oHead.cbScanned < kFcgiHeaderBytes) {
      return cbData > kMaxFcgiHeadBytes ? Fcgi_Head_Result::kTooLarge : Fcgi_Head_Result::kMore;
    }
    const unsigned char *pRecord = pData + oHead.cbScanned;
    if (pRecord[0] != kFcgiVersion) return Fcgi_Head_Result::kBad;
    const Record_Header tHeader = Read_Header(pRecord);
    // A parameters' record that would pass the bound is refused before it
    // is whole.
    if (oHead.bBegun && tHeader.idType == kFcgiParams && tHeader.idRequest == oHead.idRequest &&
        oHead.strParams.size() + tHeader.cbContent > kMaxFcgiParamBytes) {
      return Fcgi_Head_Result::kTooLarge;
    }
    const size_t cbRecord = kFcgiHeaderBytes + tHeader.cbContent + tHeader.cbPadding;
    // The header already tells where the record will end, so one that would end past the bound is
    // refused now instead of being waited for.
    if (cbData - oHead.cbScanned < cbRecord) {
      return oHead.cbScanned + cbRecord > kMaxFcgiHeadBytes ? Fcgi_Head_Result::kTooLarge
                                                            : Fcgi_Head_Result::kMore;
    }
    const unsigned char *pContent = pRecord + kFcgiHeaderBytes;
    oHead.cbScanned += cbRecord;
    if (tHeader.idRequest == 0) continue;
    if (!oHead.bBegun) {
      if (tHeader.idType != kFcgiBeginRequest || tHeader.cbContent < 8) {
        return Fcgi_Head_Result::kBad;
      }
      oHead.bBegun = true;
      // The id and the role are stored before the role is judged, so they are filled in for
      // kNotResponder as well.
      oHead.idRequest = tHeader.idRequest;
      oHead.idRole = static_cast<uint16_t>((pContent[0] << 8) | pContent[1]);
      if (oHead.idRole != kFcgiResponder) return Fcgi_Head_Result::kNotResponder;
      continue;
    }
    if (tHeader.idRequest != oHead.idRequest || tHeader.idType != kFcgiParams) {
      return Fcgi_Head_Result::kBad;
    }
    if (tHeader.cbContent == 0) {
      // cbHead includes this record's padding, so body records start at pData + cbHead. Scanning
      // must stop here: a STDIN record met by a further call would give kBad.
      oHead.cbHead = oHead.cbScanned;
      return Fcgi_Head_Result::kDone;
    }
    oHead.strParams.append(reinterpret_cast<const char *>(pContent), tHeader.cbContent);
  }
}

bool Fcgi_Params::Parse(const std::string &strStream) {
  Clear();
  // Each pair loses at least two length bytes and gains two NULs, so the result is no longer than
  // the stream. With this room reserved the appends do not reallocate, which would leave freed
  // copies that Clear cannot overwrite.
  m_strPairs.reserve(strStream.size() + 64);
  size_t iAt = 0;
  while (iAt < strStream.size()) {
    size_t cbName = 0;
    size_t cbValue = 0;
    // Both lengths come before the name and the value. The bounds are checked by subtracting from
    // what is left, so huge lengths cannot wrap a sum. For 01 03 "Axyz", iAt goes from 0 to 2, and
    // "A" and "xyz" are stored.
    if (!Read_Length(strStream, iAt, cbName) || !Read_Length(strStream, iAt, cbValue) ||
        cbName > strStream.size() - iAt || cbValue > strStream.size() - iAt - cbName) {
      Clear();
      return false;
    }
    // A name or value ends at its first NUL, as a C string would.
    m_strPairs.append(strStream.data() + iAt, strnlen(strStream.data() + iAt, cbName));
    m_strPairs.push_back('\0');
    m_strPairs.append(strStream.data() + iAt + cbName,
                      strnlen(strStream.data() + iAt + cbName, cbValue));
    m_strPairs.push_back('\0');
    // Moves by the lengths the stream declared, not by what was stored, so a name or value cut at
    // a NUL does not shift the next pair.
    iAt += cbName + cbValue;
  }
  return true;
}

// Walks the pairs in order and relies on Parse having ended both halves of each with a NUL. An
// empty value gives "", a missing name null. The pointer is good until the next Parse or Clear.
const char *Fcgi_Params::Get(const char *pszName) const {
  const char *p = m_strPairs.data();
  const char *pEnd = p + m_strPairs.size();
  while (p < pEnd) {
    const char *pszValue = p + strlen(p) + 1;
    if (strcmp(p, pszName) == 0) return pszValue;
    p = pszValue + strlen(pszValue) + 1;
  }
  return nullptr;
}

void Fcgi_Params::Clear() {
  // explicit_bzero is not optimized away, as a memset just before the release could be. The swap
  // then gives up the buffer itself, where clear() may keep its capacity.
  if (!m_strPairs.empty()) explicit_bzero(&m_strPairs[0], m_strPairs.size());
  std::string().swap(m_strPairs);
}

bool Write_Fully(int fd, const void *pData, size_t cbData) {
  const char *p = static_cast<const char *>(pData);
  while (cbData > 0) {
    const ssize_t nWritten = write(fd, p, cbData);
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten <= 0) return false;
    p += nWritten;
    cbData -= static_cast<size_t>(nWritten);
  }
  return true;
}

bool Write_Fcgi_Records(int fd, unsigned char idType, uint16_t idRequest, const char *pData,
                        size_t cbData) {
  // The body runs once even for empty content, which writes the bare header that ends a stream.
  // Non-empty content gets no such record: 70000 bytes become records of 65528 and 4472, and the
  // stream stays open.
  do {
    const size_t cbPiece = std::min(cbData, kMaxFcgiWrittenContent);
    unsigned char aHeader[kFcgiHeaderBytes];
    Fill_Header(aHeader, idType, idRequest, cbPiece);
    struct iovec atParts[2] = {{aHeader, sizeof aHeader}, {const_cast<char *>(pData), cbPiece}};
    size_t cbLeft = sizeof aHeader + cbPiece;
    int iPart = 0;
    while (cbLeft > 0) {
      const ssize_t nWritten = writev(fd, atParts + iPart, 2 - iPart);
      if (nWritten < 0 && errno == EINTR) continue;
      if (nWritten <= 0) return false;
      size_t cbDone = static_cast<size_t>(nWritten);
      cbLeft -= cbDone;
      // Steps over the parts written whole, then trims the one cut short. With 8 header and 100
      // content bytes, a write of 50 leaves cbDone at 42 and 58 bytes of content to go. An empty
      // content part is stepped over too, which brings iPart to 2.
      while (iPart < 2 && cbDone >= atParts[iPart].iov_len) {
        cbDone -= atParts[iPart].iov_len;
        ++iPart;
      }
      if (iPart < 2) {
        atParts[iPart].iov_base = static_cast<char *>(atParts[iPart].iov_base) + cbDone;
        atParts[iPart].iov_len -= cbDone;
      }
    }
    pData += cbPiece;
    cbData -= cbPiece;
  } while (cbData > 0);
  return true;
}

void Fcgi_End_Record(uint16_t idRequest, unsigned char idProtocolStatus, unsigned char *pOut) {
  Fill_Header(pOut, kFcgiEndRequest, idRequest, 8);
  // The first four content bytes are the application status, left at zero; the protocol status
  // follows, then three reserved bytes.
  memset(pOut + kFcgiHeaderBytes, 0, 8);
  pOut[kFcgiHeaderBytes + 4] = idProtocolStatus;
}

bool Write_Fcgi_Reply_End(int fd, uint16_t idRequest, const char *pData, size_t cbData) {
  unsigned char aHeader[kFcgiHeaderBytes];
  unsigned char aTail[kFcgiHeaderBytes + 16];
  Fill_Header(aHeader, kFcgiStdout, idRequest, cbData);
  Fill_Header(aTail, kFcgiStdout, idRequest, 0);
  Fcgi_End_Record(idRequest, 0, aTail + kFcgiHeaderBytes);
  // A content header with length zero would itself end the stream, so without content only the
  // tail is sent, which holds that end once.
  if (cbData == 0) return Write_Fully(fd, aTail, sizeof aTail);
  struct iovec atParts[3] = {
      {aHeader, sizeof aHeader}, {const_cast<char *>(pData), cbData}, {aTail, sizeof aTail}};
  const size_t cbAll = sizeof aHeader + cbData + sizeof aTail;
  ssize_t nWritten;
  do {
    nWritten = writev(fd, atParts, 3);
  } while (nWritten < 0 && errno == EINTR);
  if (nWritten == static_cast<ssize_t>(cbAll)) return true;
  if (nWritten < 0) return false;
  // A partial write: the rest byte by part.
  size_t cbDone = static_cast<size_t>(nWritten);
  // cbDone counts down through the parts already sent. If 50 bytes of 8 + 100 + 24 went out, the
  // header is passed over, the content resumes at byte 42, and the reset to 0 sends the tail from
  // its start.
  for (const struct iovec &tPart : atParts) {
    if (cbDone >= tPart.iov_len) {
      cbDone -= tPart.iov_len;
      continue;
    }
    if (!Write_Fully(fd, static_cast<char *>(tPart.iov_base) + cbDone, tPart.iov_len - cbDone)) {
      return false;
    }
    cbDone = 0;
  }
  return true;
}

bool Write_Fcgi_Status_Reply(int fd, uint16_t idRequest, const char *pszStatusAndText) {
  // The text, the stream's end and the end record in one write.
  unsigned char aReply[1024];
  // The 32 bytes kept back hold the text's header (8), the empty record (8) and the end record
  // (16), so text past 992 bytes is cut.
  const size_t cbText = std::min(strlen(pszStatusAndText), sizeof aReply - 32);
  Fill_Header(aReply, kFcgiStdout, idRequest, cbText);
  memcpy(aReply + kFcgiHeaderBytes, pszStatusAndText, cbText);
  size_t cbReply = kFcgiHeaderBytes + cbText;
  Fill_Header(aReply + cbReply, kFcgiStdout, idRequest, 0);
  cbReply += kFcgiHeaderBytes;
  Fcgi_End_Record(idRequest, 0, aReply + cbReply);
  cbReply += 16;
  return Write_Fully(fd, aReply, cbReply);
}

// One call serves either pending bytes or the descriptor, not both, so it may return less than
// asked while more is to come. The pending bytes are read where the caller keeps them and must
// stay there until used up.
ssize_t Fcgi_Body_Reader::Read_Raw(void *pBuffer, size_t cbBuffer) {
  if (m_cbPending > 0) {
    const size_t cbTaken = std::min(cbBuffer, m_cbPending);
    memcpy(pBuffer, m_pPending, cbTaken);
    m_pPending += cbTaken;
    m_cbPending -= cbTaken;
    return static_cast<ssize_t>(cbTaken);
  }
  while (true) {
    const ssize_t nRead = read(m_fd, pBuffer, cbBuffer);
    if (nRead < 0 && errno == EINTR) continue;
    return nRead;
  }
}

// On failure the bytes taken so far are lost and the position within the records with them, so
// Read marks the body as broken.
bool Fcgi_Body_Reader::Read_Exactly(void *pBuffer, size_t cbBuffer) {
  char *p = static_cast<char *>(pBuffer);
  while (cbBuffer > 0) {
    const ssize_t nRead = Read_Raw(p, cbBuffer);
    if (nRead <= 0) return false;
    p += nRead;
    cbBuffer -= static_cast<size_t>(nRead);
  }
  return true;
}

bool Fcgi_Body_Reader::Skip(size_t cbSkip) {
  char aSkipped[512];
  while (cbSkip > 0) {
    const size_t cbPiece = std::min(cbSkip, sizeof aSkipped);
    if (!Read_Exactly(aSkipped, cbPiece)) return false;
    cbSkip -= cbPiece;
  }
  return true;
}

// Records of the request other than STDIN (a repeated empty PARAMS record)
// and management records are passed over; an abort, another request's
// begin, or the connection's end before the body's end break the body.
ssize_t Fcgi_Body_Reader::Read(char *pBuffer, size_t cbBuffer) {
  while (true) {
    // Both end states stick: later calls return here without touching the connection. Failures
    // below set the flag and loop back, so each is reported as EIO, whatever errno the read left.
    if (m_bBroken) {
      errno = EIO;
      return -1;
    }
    if (m_bEnded) return 0;
    if (m_cbContentLeft > 0) {
      // A zero-byte read would return 0, which the check below takes for the connection's end.
      if (cbBuffer == 0) return 0;
      // Capped at the record's content, so padding and the next header do not reach the caller's
      // buffer.
      const ssize_t nRead = Read_Raw(pBuffer, std::min(cbBuffer, m_cbContentLeft));
      if (nRead <= 0) {
        m_bBroken = true;
        continue;
      }
      m_cbContentLeft -= static_cast<size_t>(nRead);
      return nRead;
    }
    unsigned char aHeader[kFcgiHeaderBytes];
    // Padding of the previous record is skipped only now, so its content was returned without
    // waiting for the padding to arrive.
    if (!Skip(m_cbPaddingLeft) || !Read_Exactly(aHeader, sizeof aHeader) ||
        aHeader[0] != kFcgiVersion) {
      m_bBroken = true;
      continue;
    }
    // Cleared before the record is judged: after one that is passed over, the loop would otherwise
    // skip the old padding a second time.
    m_cbPaddingLeft = 0;
    const Record_Header tHeader = Read_Header(aHeader);
    if (tHeader.idRequest == m_idRequest && tHeader.idType == kFcgiStdin) {
      m_cbPaddingLeft = tHeader.cbPadding;
      if (tHeader.cbContent == 0) {
        // The padding of the end record is left unread: nothing follows.
        m_bEnded = true;
      }
      m_cbContentLeft = tHeader.cbContent;
      continue;
    }
    if (tHeader.idRequest != 0 &&
        (tHeader.idType == kFcgiAbortRequest || tHeader.idType == kFcgiBeginRequest)) {
      m_bBroken = true;
      continue;
    }
    if (!Skip(tHeader.cbContent + tHeader.cbPadding)) m_bBroken = true;
  }
}

}  // namespace TEXT_EDITOR

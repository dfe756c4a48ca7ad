// The protocol between the responder's master and its workers.
#include "platform/linux/responder/handoff.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace TEXT_EDITOR {

namespace {

// A connection handed from the master to a worker: the time it was
// accepted and the bytes the master read of it (its whole head and maybe
// the start of its body), the descriptor beside it.
struct Handoff_Header {
  int64_t iAcceptedMs;
  uint32_t cbBytes;
  uint32_t uReserved;
};

// One handoff as sendmsg and recvmsg see it: the header and the bytes as
// its two parts, room for one descriptor beside them.
struct Handoff_Message {
  Handoff_Header tHeader;
  struct iovec atParts[2];
  struct msghdr tMessage;
  alignas(struct cmsghdr) char aControl[CMSG_SPACE(sizeof(int))];
};

// Lays out oMessage (zeroed) around the bytes pBytes[0, cbBytes).
void Lay_Out(Handoff_Message &oMessage, unsigned char *pBytes, size_t cbBytes) {
  memset(&oMessage, 0, sizeof oMessage);
  oMessage.atParts[0] = {&oMessage.tHeader, sizeof oMessage.tHeader};
  oMessage.atParts[1] = {pBytes, cbBytes};
  oMessage.tMessage.msg_iov = oMessage.atParts;
  oMessage.tMessage.msg_iovlen = 2;
  oMessage.tMessage.msg_control = oMessage.aControl;
  oMessage.tMessage.msg_controllen = sizeof oMessage.aControl;
}

// What a worker tells the master on its channel.
constexpr char kWorkerIdle = 'I';

}  // namespace

bool Open_Channel(int afdPair[2]) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, afdPair) != 0) return false;
  // Room for the largest head the master hands over, beside its header.
  const int cbRoom = static_cast<int>(kMaxHandedBytes + 4096);
  setsockopt(afdPair[0], SOL_SOCKET, SO_SNDBUFFORCE, &cbRoom, sizeof cbRoom);
  setsockopt(afdPair[1], SOL_SOCKET, SO_RCVBUFFORCE, &cbRoom, sizeof cbRoom);
  return true;
}

bool Send_Connection(int fdChannel, const Handed_Connection &tConnection) {
  Handoff_Message oMessage;
  Lay_Out(oMessage, const_cast<unsigned char *>(tConnection.pBytes), tConnection.cbBytes);
  oMessage.tHeader.iAcceptedMs = tConnection.iAcceptedMs;
  oMessage.tHeader.cbBytes = static_cast<uint32_t>(tConnection.cbBytes);
  struct cmsghdr *ptControl = CMSG_FIRSTHDR(&oMessage.tMessage);
  ptControl->cmsg_level = SOL_SOCKET;
  ptControl->cmsg_type = SCM_RIGHTS;
  ptControl->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(ptControl), &tConnection.fd, sizeof(int));
  ssize_t cbSent;
  do {
    cbSent = sendmsg(fdChannel, &oMessage.tMessage, MSG_NOSIGNAL);
  } while (cbSent < 0 && errno == EINTR);
  return cbSent == static_cast<ssize_t>(sizeof oMessage.tHeader + tConnection.cbBytes);
}

Receive_Result Receive_Connection(int fdChannel, unsigned char (&aBytes)[kMaxHandedBytes],
                                  Handed_Connection &tConnection) {
  Handoff_Message oMessage;
  Lay_Out(oMessage, aBytes, sizeof aBytes);
  struct msghdr &tMessage = oMessage.tMessage;
  const Handoff_Header &tHeader = oMessage.tHeader;
  const ssize_t cbMessage = recvmsg(fdChannel, &tMessage, MSG_CMSG_CLOEXEC);
  if (cbMessage < 0 && errno == EINTR) return Receive_Result::kInterrupted;
  if (cbMessage <= 0) return Receive_Result::kClosed;
  int fdConnection = -1;
  for (struct cmsghdr *ptControl = CMSG_FIRSTHDR(&tMessage); ptControl != nullptr;
       ptControl = CMSG_NXTHDR(&tMessage, ptControl)) {
    if (ptControl->cmsg_level == SOL_SOCKET && ptControl->cmsg_type == SCM_RIGHTS) {
      memcpy(&fdConnection, CMSG_DATA(ptControl), sizeof fdConnection);
    }
  }
  // The master alone writes here; anything else than one connection with
  // its bytes is a fault of the responder's own.
  if (fdConnection < 0 || (tMessage.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      static_cast<size_t>(cbMessage) < sizeof tHeader ||
      tHeader.cbBytes != static_cast<size_t>(cbMessage) - sizeof tHeader) {
    if (fdConnection >= 0) close(fdConnection);
    return Receive_Result::kBroken;
  }
  tConnection.fd = fdConnection;
  tConnection.iAcceptedMs = tHeader.iAcceptedMs;
  tConnection.pBytes = aBytes;
  tConnection.cbBytes = tHeader.cbBytes;
  return Receive_Result::kConnection;
}

void Tell_Idle(int fdChannel) {
  const char cIdle = kWorkerIdle;
  (void)send(fdChannel, &cIdle, 1, MSG_NOSIGNAL);
}

Channel_News Read_Channel(int fdChannel) {
  char aMessage[16];
  const ssize_t cbMessage = recv(fdChannel, aMessage, sizeof aMessage, MSG_DONTWAIT);
  if (cbMessage < 0 && (errno == EAGAIN || errno == EINTR)) return Channel_News::kNone;
  if (cbMessage <= 0) return Channel_News::kGone;
  return Channel_News::kIdle;
}

}  // namespace TEXT_EDITOR

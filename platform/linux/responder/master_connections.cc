// The connections the master accepts, and their heads.
#include "platform/linux/responder/master_connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/linux/responder/fastcgi.h"
#include "platform/linux/responder/handoff.h"
#include "platform/linux/responder/master_pool.h"

namespace TEXT_EDITOR {

namespace {

// Takes a connection from accept to the queue. Accept_Connections adds it to the master's list and
// reads it at once; while the head is incomplete, the master's loop calls Read_Connection again
// when more arrives. A whole head makes it kQueued and offers it to the pool, a refused one
// becomes kLingering, and a broken one is dropped. Callers pass an index, which may name another
// connection or none after the call.
constexpr const char kParamsTooLarge[] =
    "Status: 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=UTF-8\r\n\r\nThe request's parameters are too large.\n";

void Refuse(Master &oMaster, Connection &oConnection, const char *pszReply, bool bEndRecord) {
  if (bEndRecord) {
    unsigned char aEnd[16];
    Fcgi_End_Record(oConnection.oHead.idRequest, 3 /* FCGI_UNKNOWN_ROLE */, aEnd);
    (void)send(oConnection.fd, aEnd, sizeof aEnd, MSG_NOSIGNAL | MSG_DONTWAIT);
  } else {
    Write_Fcgi_Status_Reply(oConnection.fd, oConnection.oHead.idRequest, pszReply);
  }
  // The client reads the reply rather than a reset: what it still sends
  // is read and dropped for a moment.
  shutdown(oConnection.fd, SHUT_WR);
  // From here Read_Connection only discards input, until the client closes or Tick finds the
  // second over and drops the connection.
  oConnection.eState = Connection::State::kLingering;
  oConnection.iLingerUntilMs = Now_Ms() + 1000;
  Watch_Connection(oMaster, oConnection, true);
}

}  // namespace

void Read_Connection(Master &oMaster, size_t iConnection) {
  Connection &oConnection = *oMaster.vecConnections[iConnection];
  if (oConnection.eState == Connection::State::kLingering) {
    char aDropped[16384];
    const ssize_t nRead = read(oConnection.fd, aDropped, sizeof aDropped);
    if (nRead == 0 || (nRead < 0 && errno != EAGAIN && errno != EINTR)) {
      Drop_Connection(oMaster, iConnection);
    }
    return;
  }
  while (true) {
    // Room starts at 8192 bytes and doubles, capped at kMaxHandedBytes. A full block of that size
    // never gets here, since the scan below ends the reading first; a read with no room would
    // return 0 and pass for a closed connection.
    if (oConnection.cbRoom == oConnection.cbHave) {
      // The bytes move to a larger block; the old one is overwritten first.
      const size_t cbRoom =
          std::min(kMaxHandedBytes, std::max<size_t>(8192, 2 * oConnection.cbRoom));
      std::unique_ptr<unsigned char[]> upBytes(new unsigned char[cbRoom]);
      if (oConnection.cbHave > 0) {
        memcpy(upBytes.get(), oConnection.upBytes.get(), oConnection.cbHave);
        explicit_bzero(oConnection.upBytes.get(), oConnection.cbHave);
      }
      oConnection.upBytes = std::move(upBytes);
      oConnection.cbRoom = cbRoom;
    }
    const ssize_t nRead = read(oConnection.fd, oConnection.upBytes.get() + oConnection.cbHave,
                               oConnection.cbRoom - oConnection.cbHave);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Watch_Connection(oMaster, oConnection, true);
      return;
    }
    if (nRead <= 0) {
      Drop_Connection(oMaster, iConnection);
      return;
    }
    oConnection.cbHave += static_cast<size_t>(nRead);
    switch (Scan_Fcgi_Head(oConnection.oHead, oConnection.upBytes.get(), oConnection.cbHave)) {
      case Fcgi_Head_Result::kMore:
        if (oConnection.cbHave < kMaxHandedBytes) continue;
        Refuse(oMaster, oConnection, kParamsTooLarge, false);
        return;
      case Fcgi_Head_Result::kTooLarge:
        Refuse(oMaster, oConnection, kParamsTooLarge, false);
        return;
      case Fcgi_Head_Result::kNotResponder:
        Refuse(oMaster, oConnection, nullptr, true);
        return;
      case Fcgi_Head_Result::kBad:
        Drop_Connection(oMaster, iConnection);
        return;
      case Fcgi_Head_Result::kDone: {
        Fcgi_Params oParams;
        if (!oParams.Parse(oConnection.oHead.strParams)) {
          Drop_Connection(oMaster, iConnection);
          return;
        }
        // A missing REMOTE_USER counts as an empty name, which Dispatch compares like any other.
        const char *pszUser = oParams.Get("REMOTE_USER");
        oConnection.strUser = pszUser != nullptr ? pszUser : "";
        oParams.Clear();
        // The master reads no further: body bytes beyond those in upBytes stay in the socket for
        // the worker, which is handed both.
        Watch_Connection(oMaster, oConnection, false);
        oConnection.eState = Connection::State::kQueued;
        // On success the connection has already left the list, so oConnection must not be used
        // after this. On false it stays queued, and Dispatch_Queue tries it again later.
        Dispatch(oMaster, iConnection);
        return;
      }
    }
  }
}

void Accept_Connections(Master &oMaster) {
  // At most 64 a call, so that a burst does not keep the loop from its workers and signals.
  for (int i = 0; i < 64 && oMaster.vecConnections.size() < kMaxHeldConnections; ++i) {
    const int fd = accept4(oMaster.fdListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    std::unique_ptr<Connection> upConnection(new Connection());
    upConnection->fd = fd;
    // The request's time limit runs from here, so it includes any wait for a worker.
    upConnection->iAcceptedMs = Now_Ms();
    oMaster.vecConnections.push_back(std::move(upConnection));
    // Most heads are there with the connection.
    Read_Connection(oMaster, oMaster.vecConnections.size() - 1);
  }
}

}  // namespace TEXT_EDITOR

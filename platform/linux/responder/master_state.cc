// What the responder's master holds, and the epoll set that watches it.
#include "platform/linux/responder/master_state.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>

namespace TEXT_EDITOR {

// Adds descriptors to the master's epoll set and takes them out, together with the state that goes
// with them. Set_Accepting and Watch_Connection keep a flag in front of Watch and Unwatch, so a
// repeated call changes nothing. Drop_Connection and End_Worker also close the descriptor and give
// up what was held for it.
void Watch(Master &oMaster, int fd, uint64_t uTag) {
  struct epoll_event tEvent;
  memset(&tEvent, 0, sizeof tEvent);
  tEvent.events = EPOLLIN;
  tEvent.data.u64 = uTag;
  epoll_ctl(oMaster.fdEpoll, EPOLL_CTL_ADD, fd, &tEvent);
}

void Unwatch(Master &oMaster, int fd) { epoll_ctl(oMaster.fdEpoll, EPOLL_CTL_DEL, fd, nullptr); }

void Set_Accepting(Master &oMaster, bool bAccepting) {
  if (oMaster.bAccepting == bAccepting) return;
  oMaster.bAccepting = bAccepting;
  if (bAccepting) {
    Watch(oMaster, oMaster.fdListen, kTagListen);
  } else {
    Unwatch(oMaster, oMaster.fdListen);
  }
}

void Watch_Connection(Master &oMaster, Connection &oConnection, bool bWatch) {
  if (oConnection.bWatched == bWatch) return;
  oConnection.bWatched = bWatch;
  if (bWatch) {
    Watch(oMaster, oConnection.fd, static_cast<uint64_t>(oConnection.fd));
  } else {
    Unwatch(oMaster, oConnection.fd);
  }
}

void Drop_Connection(Master &oMaster, size_t iConnection) {
  Connection &oConnection = *oMaster.vecConnections[iConnection];
  // Must come before the close: an epoll entry outlives close() while a duplicate of the
  // descriptor is open elsewhere.
  Watch_Connection(oMaster, oConnection, false);
  close(oConnection.fd);
  if (oConnection.cbHave > 0) explicit_bzero(oConnection.upBytes.get(), oConnection.cbHave);
  if (!oConnection.oHead.strParams.empty()) {
    explicit_bzero(&oConnection.oHead.strParams[0], oConnection.oHead.strParams.size());
  }
  // Later connections move down one place: arrival order holds, iConnection now names the next
  // one, and oConnection is gone.
  oMaster.vecConnections.erase(oMaster.vecConnections.begin() +
                               static_cast<ptrdiff_t>(iConnection));
}

void End_Worker(Master &oMaster, Worker &oWorker) {
  if (oWorker.bEnding) return;
  oWorker.bEnding = true;
  oWorker.bIdle = false;
  if (oWorker.fdChannel >= 0) {
    Unwatch(oMaster, oWorker.fdChannel);
    close(oWorker.fdChannel);
    oWorker.fdChannel = -1;
  }
}

}  // namespace TEXT_EDITOR

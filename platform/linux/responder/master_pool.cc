// The master's pool of workers.
#include "platform/linux/responder/master_pool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/linux/responder/handoff.h"
#include "platform/linux/responder/worker.h"

namespace TEXT_EDITOR {

namespace {

// Spare workers kept forked ahead, pool room permitting.
constexpr size_t kSpareWorkers = 2;

// Forks a worker; bWarm for a spare, which nothing waits for. Null when
// the fork failed (tried again later).
Worker *Start_Worker(Master &oMaster, bool bWarm) {
  int afdPair[2];
  if (!Open_Channel(afdPair)) {
    fprintf(stderr, "txt_editor: cannot start a worker: %s\n", strerror(errno));
    return nullptr;
  }
  fflush(stderr);
  const pid_t idPid = fork();
  if (idPid < 0) {
    fprintf(stderr, "txt_editor: cannot start a worker: %s\n", strerror(errno));
    close(afdPair[0]);
    close(afdPair[1]);
    return nullptr;
  }
  if (idPid == 0) {
    // The worker holds its channel and the standard streams, nothing else
    // of the master's: no other worker's channel, no other connection, not
    // the listening socket (which may be standard input).
    const int fdNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fdNull < 0 || dup2(afdPair[1], 3) != 3) _exit(1);
    if (oMaster.fdListen == STDIN_FILENO && dup2(fdNull, STDIN_FILENO) != STDIN_FILENO) _exit(1);
    close_range(4, ~0U, 0);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    Worker_Main(3, oMaster.oOptions, bWarm, oMaster.pfnWarm, oMaster.pfnHandle);
  }
  close(afdPair[1]);
  fcntl(afdPair[0], F_SETFL, O_NONBLOCK);
  std::unique_ptr<Worker> upWorker(new Worker());
  upWorker->idPid = idPid;
  upWorker->fdChannel = afdPair[0];
  upWorker->bIdle = true;
  upWorker->iIdleSinceMs = Now_Ms();
  Watch(oMaster, afdPair[0], static_cast<uint64_t>(afdPair[0]));
  oMaster.vecWorkers.push_back(std::move(upWorker));
  return oMaster.vecWorkers.back().get();
}

// Hands a queued connection to an idle worker, which then belongs to the
// connection's user. False when the worker could not take it (it is then
// ended, and the connection stays queued).
bool Hand_Over(Master &oMaster, Worker &oWorker, size_t iConnection) {
  Connection &oConnection = *oMaster.vecConnections[iConnection];
  Handed_Connection tConnection;
  tConnection.fd = oConnection.fd;
  tConnection.iAcceptedMs = oConnection.iAcceptedMs;
  tConnection.pBytes = oConnection.upBytes.get();
  tConnection.cbBytes = oConnection.cbHave;
  if (!Send_Connection(oWorker.fdChannel, tConnection)) {
    End_Worker(oMaster, oWorker);
    return false;
  }
  oWorker.bAssigned = true;
  oWorker.strUser = oConnection.strUser;
  oWorker.bIdle = false;
  oWorker.iBusySinceMs = oConnection.iAcceptedMs;
  Drop_Connection(oMaster, iConnection);
  return true;
}

size_t Count_Spares(const Master &oMaster) {
  size_t nSpares = 0;
  for (const std::unique_ptr<Worker> &upWorker : oMaster.vecWorkers) {
    if (!upWorker->bAssigned && !upWorker->bEnding) ++nSpares;
  }
  return nSpares;
}

}  // namespace

bool Dispatch(Master &oMaster, size_t iConnection) {
  const std::string &strUser = oMaster.vecConnections[iConnection]->strUser;
  int nOfUser = 0;
  Worker *ptSpare = nullptr;
  Worker *ptOldestIdle = nullptr;
  bool bRoomComing = false;
  for (const std::unique_ptr<Worker> &upWorker : oMaster.vecWorkers) {
    Worker &oWorker = *upWorker;
    if (oWorker.bEnding) {
      bRoomComing = true;
      continue;
    }
    if (oWorker.bAssigned && oWorker.strUser == strUser) {
      if (oWorker.bIdle) return Hand_Over(oMaster, oWorker, iConnection);
      ++nOfUser;
      continue;
    }
    if (!oWorker.bIdle) continue;
    if (!oWorker.bAssigned) {
      if (ptSpare == nullptr) ptSpare = &oWorker;
    } else if (ptOldestIdle == nullptr || oWorker.iIdleSinceMs < ptOldestIdle->iIdleSinceMs) {
      ptOldestIdle = &oWorker;
    }
  }
  if (nOfUser >= oMaster.oOptions.nWorkersPerUser) return false;
  if (ptSpare != nullptr) return Hand_Over(oMaster, *ptSpare, iConnection);
  if (oMaster.vecWorkers.size() < static_cast<size_t>(oMaster.oOptions.nWorkers)) {
    Worker *ptWorker = Start_Worker(oMaster, false);
    return ptWorker != nullptr && Hand_Over(oMaster, *ptWorker, iConnection);
  }
  // One worker at a time makes room: a worker that is ending already will.
  if (ptOldestIdle != nullptr && !bRoomComing) End_Worker(oMaster, *ptOldestIdle);
  return false;
}

void Dispatch_Queue(Master &oMaster) {
  for (size_t i = 0; i < oMaster.vecConnections.size();) {
    if (oMaster.vecConnections[i]->eState == Connection::State::kQueued && Dispatch(oMaster, i)) {
      continue;
    }
    ++i;
  }
  if (oMaster.bStopping || oMaster.bRestarting) return;
  while (Count_Spares(oMaster) < kSpareWorkers &&
         oMaster.vecWorkers.size() < static_cast<size_t>(oMaster.oOptions.nWorkers)) {
    if (Start_Worker(oMaster, true) == nullptr) break;
  }
}

void Read_Worker(Master &oMaster, Worker &oWorker) {
  const Channel_News eNews = Read_Channel(oWorker.fdChannel);
  if (eNews == Channel_News::kNone) return;
  if (eNews == Channel_News::kGone) {
    // Gone, or going: it ended after its last request.
    End_Worker(oMaster, oWorker);
    return;
  }
  oWorker.bIdle = true;
  oWorker.iBusySinceMs = 0;
  oWorker.iIdleSinceMs = Now_Ms();
  if (oMaster.bStopping) End_Worker(oMaster, oWorker);
}

bool Reap_Workers(Master &oMaster) {
  bool bSetupFailed = false;
  while (true) {
    int iStatus = 0;
    const pid_t idPid = waitpid(-1, &iStatus, WNOHANG);
    if (idPid <= 0) return bSetupFailed;
    for (size_t i = 0; i < oMaster.vecAdopted.size(); ++i) {
      if (oMaster.vecAdopted[i].idPid == idPid) {
        oMaster.vecAdopted.erase(oMaster.vecAdopted.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
    for (size_t i = 0; i < oMaster.vecWorkers.size(); ++i) {
      Worker &oWorker = *oMaster.vecWorkers[i];
      if (oWorker.idPid != idPid) continue;
      if (WIFSIGNALED(iStatus) && !oMaster.bStopping && !oWorker.bKilled) {
        fprintf(stderr, "txt_editor: worker %d ended by signal %d\n", static_cast<int>(idPid),
                WTERMSIG(iStatus));
      }
      if (!oWorker.bAssigned && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 1) {
        bSetupFailed = true;
      }
      End_Worker(oMaster, oWorker);
      oMaster.vecWorkers.erase(oMaster.vecWorkers.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
}

}  // namespace TEXT_EDITOR

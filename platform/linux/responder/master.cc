// The responder's master: its loop, its ticks and its stop.
#include "platform/linux/responder/master.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/linux/responder/fastcgi.h"
#include "platform/linux/responder/handoff.h"
#include "platform/linux/responder/master_connections.h"
#include "platform/linux/responder/master_pool.h"
#include "platform/linux/responder/master_restart.h"
#include "platform/linux/responder/master_state.h"
#include "platform/linux/responder/worker.h"

namespace TEXT_EDITOR {

namespace {

// The master kills a worker this long after its own limit should have ended
// it: a worker stuck where its own timer cannot end it.
constexpr int kKillGraceSeconds = 5;
// How long a restart waits for the heads that are still arriving.
constexpr int64_t kRestartGraceMs = 2000;

// The time limits: a worker still busy past its request's limit (and the
// grace of its own timer) is killed; a connection whose head has not
// arrived, or that waited for a worker, past its limit is dropped or
// answered 503; a drained one closed; a worker idle past its time ended.
void Tick(Master &oMaster) {
  const int64_t iNow = Now_Ms();
  const int64_t iRequestMs = static_cast<int64_t>(oMaster.oOptions.nRequestSeconds) * 1000;
  const int64_t iKillMs = iRequestMs + static_cast<int64_t>(kKillGraceSeconds) * 1000;
  const int64_t iIdleMs = static_cast<int64_t>(oMaster.oOptions.nIdleSeconds) * 1000;
  for (const std::unique_ptr<Worker> &upWorker : oMaster.vecWorkers) {
    Worker &oWorker = *upWorker;
    if (!oWorker.bIdle && oWorker.iBusySinceMs != 0 && !oWorker.bKilled &&
        iNow - oWorker.iBusySinceMs > iKillMs) {
      fprintf(stderr, "txt_editor: worker %d is past its time limit; killed\n",
              static_cast<int>(oWorker.idPid));
      kill(oWorker.idPid, SIGKILL);
      oWorker.bKilled = true;
    }
    if (oWorker.bIdle && oWorker.bAssigned && iNow - oWorker.iIdleSinceMs > iIdleMs) {
      End_Worker(oMaster, oWorker);
    }
  }
  for (Adopted_Worker &tAdopted : oMaster.vecAdopted) {
    if (!tAdopted.bKilled && iNow - tAdopted.iSinceMs > iKillMs) {
      kill(tAdopted.idPid, SIGKILL);
      tAdopted.bKilled = true;
    }
  }
  for (size_t i = 0; i < oMaster.vecConnections.size();) {
    Connection &oConnection = *oMaster.vecConnections[i];
    const bool bRestartCut = oMaster.bRestarting &&
                             oConnection.eState == Connection::State::kReading &&
                             iNow - oMaster.iRestartAtMs > kRestartGraceMs;
    if (oConnection.eState == Connection::State::kLingering && iNow < oConnection.iLingerUntilMs) {
      ++i;
      continue;
    }
    if (oConnection.eState != Connection::State::kLingering &&
        iNow - oConnection.iAcceptedMs <= iRequestMs && !bRestartCut) {
      ++i;
      continue;
    }
    if (oConnection.eState == Connection::State::kQueued) {
      Write_Fcgi_Status_Reply(oConnection.fd, oConnection.oHead.idRequest,
                              "Status: 503 Service Unavailable\r\nContent-Type: text/plain; "
                              "charset=UTF-8\r\n\r\nThe request took longer than its limit.\n");
    }
    Drop_Connection(oMaster, i);
  }
}

// SIGTERM: no more connections are taken; those not yet at a worker are
// closed, waiting workers end at once, busy ones after their request.
void Stop(Master &oMaster) {
  if (oMaster.bStopping) return;
  oMaster.bStopping = true;
  Set_Accepting(oMaster, false);
  while (!oMaster.vecConnections.empty()) Drop_Connection(oMaster, 0);
  for (const std::unique_ptr<Worker> &upWorker : oMaster.vecWorkers) {
    if (upWorker->bIdle) End_Worker(oMaster, *upWorker);
  }
}

Worker *Worker_Of_Channel(Master &oMaster, int fd) {
  for (const std::unique_ptr<Worker> &upWorker : oMaster.vecWorkers) {
    if (upWorker->fdChannel == fd) return upWorker.get();
  }
  return nullptr;
}

}  // namespace

int Run_Master(int fdListen, char **argv, const Options &oOptions, void (*pfnWarm)(),
               void (*pfnHandle)()) {
  Load_Name_Services();
  Master oMaster;
  oMaster.argv = argv;
  char szProgram[PATH_MAX];
  const ssize_t cbProgram = readlink("/proc/self/exe", szProgram, sizeof szProgram - 1);
  if (cbProgram > 0) oMaster.strProgram.assign(szProgram, static_cast<size_t>(cbProgram));
  Adopt_Workers(oMaster);
  oMaster.fdListen = fdListen;
  oMaster.oOptions = oOptions;
  oMaster.pfnWarm = pfnWarm;
  oMaster.pfnHandle = pfnHandle;
  const int iFlags = fcntl(fdListen, F_GETFL);
  if (iFlags < 0 || fcntl(fdListen, F_SETFL, iFlags | O_NONBLOCK) != 0) {
    fprintf(stderr, "txt_editor: cannot set up the listening socket: %s\n", strerror(errno));
    return 1;
  }

  // A worker that went away while the master wrote to it fails the write
  // rather than end the master.
  signal(SIGPIPE, SIG_IGN);
  // The master's signals arrive through a signalfd, read in its loop.
  sigset_t tSignals;
  sigemptyset(&tSignals);
  sigaddset(&tSignals, SIGCHLD);
  sigaddset(&tSignals, SIGTERM);
  sigaddset(&tSignals, SIGINT);
  sigaddset(&tSignals, SIGHUP);
  sigprocmask(SIG_BLOCK, &tSignals, nullptr);
  oMaster.fdSignals = signalfd(-1, &tSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  oMaster.fdEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (oMaster.fdSignals < 0 || oMaster.fdEpoll < 0) {
    fprintf(stderr, "txt_editor: cannot watch signals: %s\n", strerror(errno));
    return 1;
  }
  Watch(oMaster, oMaster.fdSignals, kTagSignals);
  Set_Accepting(oMaster, true);
  Dispatch_Queue(oMaster);

  int64_t iLastTickMs = Now_Ms();
  while (!oMaster.bStopping || !oMaster.vecWorkers.empty() || !oMaster.vecAdopted.empty()) {
    struct epoll_event atEvents[64];
    const int nReady =
        epoll_wait(oMaster.fdEpoll, atEvents, 64, oMaster.vecConnections.empty() ? 1000 : 100);
    if (nReady < 0 && errno != EINTR) break;
    bool bSetupFailed = false;
    // The workers' news first: a connection that arrived with it finds the
    // worker that has just become free.
    for (int i = 0; i < nReady; ++i) {
      const uint64_t uTag = atEvents[i].data.u64;
      if (uTag == kTagSignals || uTag == kTagListen) continue;
      if (Worker *ptWorker = Worker_Of_Channel(oMaster, static_cast<int>(uTag))) {
        Read_Worker(oMaster, *ptWorker);
        atEvents[i].data.u64 = kTagHandled;
      }
    }
    for (int i = 0; i < nReady; ++i) {
      const uint64_t uTag = atEvents[i].data.u64;
      if (uTag == kTagHandled) continue;
      if (uTag == kTagSignals) {
        struct signalfd_siginfo tInfo;
        while (read(oMaster.fdSignals, &tInfo, sizeof tInfo) ==
               static_cast<ssize_t>(sizeof tInfo)) {
          if (tInfo.ssi_signo == SIGTERM || tInfo.ssi_signo == SIGINT) Stop(oMaster);
          if (tInfo.ssi_signo == SIGHUP) Begin_Restart(oMaster);
        }
        bSetupFailed = Reap_Workers(oMaster) || bSetupFailed;
      } else if (uTag == kTagListen) {
        if (oMaster.bAccepting) Accept_Connections(oMaster);
      } else {
        const int fd = static_cast<int>(uTag);
        for (size_t j = 0; j < oMaster.vecConnections.size(); ++j) {
          if (oMaster.vecConnections[j]->fd == fd) {
            Read_Connection(oMaster, j);
            break;
          }
        }
      }
    }
    if (oMaster.bRestarting) {
      // No worker waits idle for the program that is going.
      for (const std::unique_ptr<Worker> &upWorker : oMaster.vecWorkers) {
        if (upWorker->bIdle) {
          bool bWanted = false;
          for (const std::unique_ptr<Connection> &upConnection : oMaster.vecConnections) {
            bWanted = bWanted || (upConnection->eState == Connection::State::kQueued);
          }
          if (!bWanted) End_Worker(oMaster, *upWorker);
        }
      }
    }
    if (!bSetupFailed) Dispatch_Queue(oMaster);
    const int64_t iNow = Now_Ms();
    if (iNow - iLastTickMs >= 100) {
      iLastTickMs = iNow;
      Tick(oMaster);
    }
    if (oMaster.bAccepting != (oMaster.vecConnections.size() < kMaxHeldConnections) &&
        !oMaster.bStopping && !oMaster.bRestarting) {
      Set_Accepting(oMaster, oMaster.vecConnections.size() < kMaxHeldConnections);
    }
    // A stop that came during a restart wins: the program ends.
    if (oMaster.bRestarting && !oMaster.bStopping && oMaster.vecConnections.empty()) {
      Finish_Restart(oMaster);
    }
  }
  return 0;
}

}  // namespace TEXT_EDITOR

// The master's restart in place, and the workers it adopts.
#include "platform/linux/responder/master_restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/responder/handoff.h"

namespace TEXT_EDITOR {

// Restarts the program by execve within the same process, so the pid stays and the old workers
// remain its children. Begin_Restart only stops accepting and sets the flag; the master's loop
// calls Finish_Restart once no connection is held. The new program finds the earlier workers
// through /proc in Adopt_Workers, their time limit counted from the adoption.
void Adopt_Workers(Master &oMaster) {
  char szPath[64];
  snprintf(szPath, sizeof szPath, "/proc/self/task/%d/children", static_cast<int>(getpid()));
  FILE *pChildren = fopen(szPath, "re");
  if (pChildren == nullptr) return;
  long idPid = 0;
  const int64_t iNow = Now_Ms();
  while (fscanf(pChildren, "%ld", &idPid) == 1) {
    oMaster.vecAdopted.push_back({static_cast<pid_t>(idPid), iNow, false});
  }
  fclose(pChildren);
}

void Begin_Restart(Master &oMaster) {
  if (oMaster.bRestarting || oMaster.bStopping) return;
  oMaster.bRestarting = true;
  oMaster.iRestartAtMs = Now_Ms();
  Set_Accepting(oMaster, false);
}

void Finish_Restart(Master &oMaster) {
  for (const std::unique_ptr<Worker> &upWorker : oMaster.vecWorkers) {
    End_Worker(oMaster, *upWorker);
  }
  std::vector<std::string> vecEnvironment;
  for (char **ppszVar = environ; *ppszVar != nullptr; ++ppszVar) {
    // Old LISTEN_ variables are left out so that only the two added below reach the new program.
    // The pid survives execve, so LISTEN_PID passes the check in Listening_Socket.
    if (strncmp(*ppszVar, "LISTEN_", 7) != 0) vecEnvironment.push_back(*ppszVar);
  }
  vecEnvironment.push_back("LISTEN_FDS=1");
  vecEnvironment.push_back("LISTEN_PID=" + std::to_string(getpid()));
  std::vector<char *> vecEnvp;
  for (std::string &strVar : vecEnvironment) vecEnvp.push_back(&strVar[0]);
  vecEnvp.push_back(nullptr);

  // The socket goes to descriptor 3, as systemd hands it over.
  const int fdKept3 = oMaster.fdListen != 3 ? fcntl(3, F_DUPFD_CLOEXEC, 10) : -1;
  if (oMaster.fdListen != 3 && dup2(oMaster.fdListen, 3) != 3) {
    fprintf(stderr, "txt_editor: cannot restart: %s\n", strerror(errno));
  } else {
    // A listening socket already at 3 may be close-on-exec, and execve would then close it.
    fcntl(3, F_SETFD, 0);
    fflush(stderr);
    execve(oMaster.strProgram.c_str(), oMaster.argv, vecEnvp.data());
    fprintf(stderr, "txt_editor: cannot restart %s: %s\n", oMaster.strProgram.c_str(),
            strerror(errno));
  }
  // Reached only when the program was not replaced: descriptor 3 is put back to its earlier use,
  // and the master accepts again.
  if (oMaster.fdListen == 3) {
    fcntl(3, F_SETFD, FD_CLOEXEC);
  } else if (fdKept3 >= 0) {
    dup2(fdKept3, 3);
    close(fdKept3);
  } else {
    close(3);
  }
  oMaster.bRestarting = false;
  Set_Accepting(oMaster, true);
}

}  // namespace TEXT_EDITOR

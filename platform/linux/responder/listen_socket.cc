// The responder's listening socket.
#include "platform/linux/responder/listen_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace TEXT_EDITOR {

namespace {

// Settles which descriptor the master accepts on, each way ending in a descriptor or -1. An
// inherited one is taken only if the kernel reports, through SO_ACCEPTCONN, that listen was
// already called on it, so a file, a pipe or a connected socket is turned down. A socket made here
// goes through folder, probe of the old path, bind, owner and listen, in that order.
bool Is_Listening_Socket(int fd) {
  int iListening = 0;
  socklen_t cbValue = sizeof iListening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &iListening, &cbValue) == 0 && iListening != 0;
}

}  // namespace

int Listening_Socket() {
  const char *pszFds = getenv("LISTEN_FDS");
  const char *pszPid = getenv("LISTEN_PID");
  if (pszFds != nullptr && pszPid != nullptr && atol(pszPid) == static_cast<long>(getpid()) &&
      atoi(pszFds) >= 1 && Is_Listening_Socket(3)) {
    // Process-wide: the variables are for this process alone, so no worker
    // and nothing it might start takes the socket for its own.
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDNAMES");
    return 3;
  }
  return Is_Listening_Socket(STDIN_FILENO) ? STDIN_FILENO : -1;
}

int Make_Listening_Socket(const Options &oOptions) {
  const char *pszPath = oOptions.pszListen;
  // The path must contain a slash. "/run/a/b.sock" gives the folder "/run/a"; "/b.sock" gives an
  // empty one and no mkdir. Only the last folder is made, so its parent must exist.
  const std::string strFolder(pszPath, static_cast<size_t>(strrchr(pszPath, '/') - pszPath));
  if (!strFolder.empty() && mkdir(strFolder.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "txt_editor: cannot make the folder %s: %s\n", strFolder.c_str(),
            strerror(errno));
    return -1;
  }
  struct sockaddr_un tAddress;
  memset(&tAddress, 0, sizeof tAddress);
  tAddress.sun_family = AF_UNIX;
  memcpy(tAddress.sun_path, pszPath, strlen(pszPath));
  struct stat tExisting;
  if (lstat(pszPath, &tExisting) == 0) {
    if (!S_ISSOCK(tExisting.st_mode)) {
      fprintf(stderr, "txt_editor: %s exists and is not a socket\n", pszPath);
      return -1;
    }
    const int fdProbe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket file outlives the process that bound it, so its presence proves nothing; only a
    // connect that succeeds shows a live listener.
    const bool bInUse =
        fdProbe >= 0 &&
        connect(fdProbe, reinterpret_cast<struct sockaddr *>(&tAddress), sizeof tAddress) == 0;
    if (fdProbe >= 0) close(fdProbe);
    if (bInUse) {
      fprintf(stderr, "txt_editor: a responder already listens on %s\n", pszPath);
      return -1;
    }
    unlink(pszPath);
  }
  const int fdListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fdListen < 0) {
    fprintf(stderr, "txt_editor: cannot make a socket: %s\n", strerror(errno));
    return -1;
  }
  // For mode 0660 the umask becomes 0117, and bind creates the file with 0777 less those bits,
  // 0660. The umask is process-wide, hence put back right after.
  const mode_t idBefore = umask(static_cast<mode_t>(~oOptions.idSocketMode & 0777));
  const int iBound =
      bind(fdListen, reinterpret_cast<struct sockaddr *>(&tAddress), sizeof tAddress);
  const int iBindError = errno;
  umask(idBefore);
  // The owner is set before listen, because until then every connect is refused and no client gets
  // in under the wrong owner.
  if (iBound != 0 ||
      fchownat(AT_FDCWD, pszPath, oOptions.idSocketUser, oOptions.idSocketGroup,
               AT_SYMLINK_NOFOLLOW) != 0 ||
      listen(fdListen, SOMAXCONN) != 0) {
    fprintf(stderr, "txt_editor: cannot listen on %s: %s\n", pszPath,
            strerror(iBound != 0 ? iBindError : errno));
    close(fdListen);
    return -1;
  }
  return fdListen;
}

}  // namespace TEXT_EDITOR

// The owner of one file descriptor, for the program and the platform layer
// alike.
#ifndef PLATFORM_FD_OWNER_H_
#define PLATFORM_FD_OWNER_H_

#include <unistd.h>

namespace TEXT_EDITOR {

// Owns one file descriptor and closes it when destroyed; a negative one is
// no descriptor.
class Fd_Owner {
 public:
  explicit Fd_Owner(int fdFile) : fd(fdFile) {}
  ~Fd_Owner() { Close(); }
  Fd_Owner(const Fd_Owner &) = delete;
  Fd_Owner &operator=(const Fd_Owner &) = delete;

  // 0, or -1 with errno set when closing reports an error (a delayed write
  // error may surface here). The descriptor is released either way.
  int Close() {
    if (fd < 0) return 0;
    int iRet = close(fd);
    fd = -1;
    return iRet;
  }
  // Hands the descriptor to the caller, who closes it.
  int Release() {
    int fdOut = fd;
    fd = -1;
    return fdOut;
  }

  int fd;
};

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_FD_OWNER_H_

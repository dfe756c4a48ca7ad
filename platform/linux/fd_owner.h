// The owner of one file descriptor.
#ifndef PLATFORM_LINUX_FD_OWNER_H_
#define PLATFORM_LINUX_FD_OWNER_H_

#include <unistd.h>

namespace TEXT_EDITOR {

// Owns one file descriptor; a negative one is no descriptor.
struct Fd_Owner {
  explicit Fd_Owner(int f) : fd(f) {}
  ~Fd_Owner() { Close(); }
  Fd_Owner(const Fd_Owner &) = delete;
  Fd_Owner &operator=(const Fd_Owner &) = delete;
  // Closes now, for the result: a delayed write error may surface here.
  int Close() {
    if (fd < 0) return 0;
    int iRet = close(fd);
    fd = -1;
    return iRet;
  }
  int fd;
};

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_FD_OWNER_H_

// The owner of one file descriptor, for the program and the platform layer
// alike.
#ifndef PLATFORM_FD_OWNER_H_
#define PLATFORM_FD_OWNER_H_

#include <unistd.h>

#include <cerrno>

namespace TEXT_EDITOR {

// Owns one file descriptor and closes it when destroyed; a negative one is
// no descriptor.
class Fd_Owner {
 public:
  explicit Fd_Owner(int fdFile) : m_fd(fdFile) {}
  ~Fd_Owner() { Close(); }
  Fd_Owner(const Fd_Owner &) = delete;
  Fd_Owner &operator=(const Fd_Owner &) = delete;

  // 0, or -1 with errno set when closing reports an error (a delayed write
  // error may surface here). The descriptor is released either way.
  int Close() {
    if (m_fd < 0) return 0;
    int iRet = close(m_fd);
    m_fd = -1;
    return iRet;
  }
  // Closes the descriptor held, if any, and takes fdFile in its place;
  // errno is kept, so that it still tells why fdFile may be -1.
  void Reset(int fdFile) {
    if (fdFile == m_fd) return;
    const int iErrno = errno;
    Close();
    errno = iErrno;
    m_fd = fdFile;
  }
  // Hands the descriptor to the caller, who closes it.
  int Take() {
    int fdOut = m_fd;
    m_fd = -1;
    return fdOut;
  }
  // The descriptor, still owned here; -1 when there is none.
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_FD_OWNER_H_

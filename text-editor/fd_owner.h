// The owner of one file descriptor, shared by the reader and the writer.
#ifndef TEXT_EDITOR_FD_OWNER_H_
#define TEXT_EDITOR_FD_OWNER_H_

#include <unistd.h>

namespace TEXT_EDITOR {

// Owns one file descriptor; a negative one is no descriptor.
class FdOwner {
 public:
  explicit FdOwner(int fdFile) : fd(fdFile) {}
  ~FdOwner() { Close(); }
  FdOwner(const FdOwner &) = delete;
  FdOwner &operator=(const FdOwner &) = delete;

  // 0, or -1 with errno set when closing reports an error (a delayed write
  // error may surface here). The descriptor is released either way.
  int Close() {
    if (fd < 0) return 0;
    int iRet = close(fd);
    fd = -1;
    return iRet;
  }

  int fd;
};

}  // namespace TEXT_EDITOR

#endif  // TEXT_EDITOR_FD_OWNER_H_

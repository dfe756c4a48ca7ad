// Preloaded into the program by bench/durable.sh on both sides of its
// pairs, so that its own cost is in both: with DURABLE_NO_FLUSH set in the
// environment, fsync and fdatasync return success at once without flushing
// anything (the program as it would be without its flushes); without it,
// they go to the C library unchanged.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

using Flush_Call = int (*)(int);

bool Skip_Flushes() {
  static const bool bSkip = getenv("DURABLE_NO_FLUSH") != nullptr;
  return bSkip;
}

Flush_Call Next(const char *pszName) {
  void *pSymbol = dlsym(RTLD_NEXT, pszName);
  if (pSymbol == nullptr) {
    fprintf(stderr, "flush_switch: no %s\n", pszName);
    abort();
  }
  return reinterpret_cast<Flush_Call>(pSymbol);
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static const Flush_Call pfnNext = Next("fsync");
  return Skip_Flushes() ? 0 : pfnNext(fd);
}

int fdatasync(int fd) {
  static const Flush_Call pfnNext = Next("fdatasync");
  return Skip_Flushes() ? 0 : pfnNext(fd);
}

}  // extern "C"

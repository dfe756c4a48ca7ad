// The owner of one GNU libiconv conversion descriptor.
#ifndef TEXT_EDITOR_ICONV_OWNER_H_
#define TEXT_EDITOR_ICONV_OWNER_H_

#include <cstdint>

// GNU libiconv's header: it maps iconv_open, iconv, iconvctl and iconv_close
// onto libiconv's own symbols, so the C library's iconv is never linked.
#include <iconv.h>
#if !defined(_LIBICONV_VERSION)
#error "iconv.h must be GNU libiconv's header, not the C library's"
#endif

namespace TEXT_EDITOR {

// Owns one descriptor; the failure value of iconv_open is never closed.
class Iconv_Owner {
 public:
  Iconv_Owner() = default;
  Iconv_Owner(const char *pszTo, const char *pszFrom) : cd(iconv_open(pszTo, pszFrom)) {}
  Iconv_Owner(const Iconv_Owner &) = delete;
  Iconv_Owner &operator=(const Iconv_Owner &) = delete;
  ~Iconv_Owner() {
    if (Opened()) iconv_close(cd);
  }

  static iconv_t Failure() { return reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1)); }
  bool Opened() const { return cd != Failure(); }

  iconv_t cd = Failure();
};

}  // namespace TEXT_EDITOR

#endif  // TEXT_EDITOR_ICONV_OWNER_H_

// No iconv.h here: the include path leads to GNU libiconv's header, so the C
// library's functions are declared by hand with the C library's signatures.
#include "bench/glibc_iconv.h"

extern "C" {
typedef void *iconv_t;
iconv_t iconv_open(const char *tocode, const char *fromcode);
size_t iconv(iconv_t cd, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft);
int iconv_close(iconv_t cd);
}

namespace bench {

long long Glibc_Convert(const char *pszFrom, const char *pszTo, const char *pszIn, size_t cbIn,
                        char *pszOut, size_t cbOutRoom) {
  iconv_t cd = iconv_open(pszTo, pszFrom);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  char *pszInBuf = const_cast<char *>(pszIn);
  size_t cbInLength = cbIn;
  char *pszOutPtr = pszOut;
  size_t cbOutLength = cbOutRoom;
  const size_t iResult = iconv(cd, &pszInBuf, &cbInLength, &pszOutPtr, &cbOutLength);
  iconv_close(cd);
  if (iResult == static_cast<size_t>(-1) || cbInLength != 0) return -1;
  return static_cast<long long>(cbOutRoom - cbOutLength);
}

}  // namespace bench

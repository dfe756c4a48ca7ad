// The C library's own iconv, the one the iconv command uses, for measuring
// the program's converter against the floor's. It lives in a translation
// unit of its own because every other file of the program sees GNU
// libiconv's header, which renames iconv_open and friends.
#ifndef BENCH_GLIBC_ICONV_H_
#define BENCH_GLIBC_ICONV_H_

#include <cstddef>

namespace bench {

// Converts cbIn bytes at pszIn from pszFrom to pszTo into pszOut, which has
// cbOutRoom bytes. Returns the number of bytes written, or -1 when the
// conversion cannot be opened or stops early. The descriptor is opened and
// closed on each call, as the iconv command does once per run.
long long Glibc_Convert(const char *pszFrom, const char *pszTo, const char *pszIn, size_t cbIn,
                        char *pszOut, size_t cbOutRoom);

}  // namespace bench

#endif  // BENCH_GLIBC_ICONV_H_

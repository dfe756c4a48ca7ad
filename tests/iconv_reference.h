// The converter's libiconv road written out, as the reference that its own
// fast paths and tables are compared with.
#ifndef TESTS_ICONV_REFERENCE_H_
#define TESTS_ICONV_REFERENCE_H_

#include <iconv.h>

#include <cerrno>
#include <string>

namespace iconv_reference {

// Converts strText with cd as the converter does: cd back to its initial
// state, discard mode set through iconvctl, a 4 x input + 8 output room, an
// incomplete sequence at the end skipped byte by byte in discard mode, and the
// final call back to the initial state. The result code (0 or -errno; -1000
// when discard mode cannot be set) and, on success, the bytes.
inline int Convert(iconv_t cd, bool bDiscard, const std::string &strText, std::string &strOutput) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  int iDiscard = bDiscard ? 1 : 0;
  if (iconvctl(cd, ICONV_SET_DISCARD_ILSEQ, &iDiscard) != 0) return -1000;
  std::string strRoom(4 * strText.size() + 8, '\0');
  const char *pszIn = strText.data();
  size_t cbIn = strText.size();
  char *pszOut = &strRoom[0];
  size_t cbOut = strRoom.size();
  int iResult = 0;
  while (cbIn != 0) {
    errno = 0;
    if (iconv(cd, &pszIn, &cbIn, &pszOut, &cbOut) == static_cast<size_t>(-1)) {
      if (bDiscard && errno == EINVAL) {
        ++pszIn;
        --cbIn;
        continue;
      }
      iResult = -errno;
      break;
    }
  }
  if (iResult == 0 && iconv(cd, nullptr, nullptr, &pszOut, &cbOut) == static_cast<size_t>(-1)) {
    iResult = -errno;
  }
  strOutput = iResult == 0 ? strRoom.substr(0, strRoom.size() - cbOut) : std::string();
  return iResult;
}

}  // namespace iconv_reference

#endif  // TESTS_ICONV_REFERENCE_H_

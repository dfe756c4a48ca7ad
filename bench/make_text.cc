// Writes the benchmark inputs that the request benchmark needs:
//   bench_make_text text CHARSET BYTES FILE   text of exactly BYTES bytes
//   bench_make_text random BYTES FILE          pseudo-random bytes
//   bench_make_text base64 IN OUT             Base64 of a file's bytes
//   bench_make_text form-escape IN OUT        a file's bytes percent-escaped
// CHARSET is latin1, utf8, utf16le or sjis.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/bench_text.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: bench_make_text text latin1|utf8|utf16le|sjis BYTES FILE\n"
          "       bench_make_text random BYTES FILE\n"
          "       bench_make_text base64 IN OUT\n"
          "       bench_make_text form-escape IN OUT\n");
  return 2;
}

bool Read_File(const char *pszPath, std::string &strContent) {
  std::ifstream oIn(pszPath, std::ios::binary);
  if (!oIn) return false;
  std::ostringstream oOut;
  oOut << oIn.rdbuf();
  strContent = oOut.str();
  return true;
}

bool Write_File(const char *pszPath, const std::string &strContent) {
  std::ofstream oOut(pszPath, std::ios::binary | std::ios::trunc);
  oOut.write(strContent.data(), static_cast<std::streamsize>(strContent.size()));
  oOut.close();
  return static_cast<bool>(oOut);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  const std::string strMode = argv[1];
  std::string strOut;
  const char *pszOut = nullptr;
  if (strMode == "text" && argc == 5) {
    bench::Charset eCharset;
    if (!bench::Parse_Charset(argv[2], &eCharset)) return Usage();
    char *pszEnd = nullptr;
    const unsigned long long cbSize = strtoull(argv[3], &pszEnd, 10);
    if (pszEnd == argv[3] || *pszEnd != '\0') return Usage();
    strOut = bench::Make_Text(eCharset, static_cast<size_t>(cbSize));
    pszOut = argv[4];
  } else if (strMode == "random" && argc == 4) {
    char *pszEnd = nullptr;
    const unsigned long long cbSize = strtoull(argv[2], &pszEnd, 10);
    if (pszEnd == argv[2] || *pszEnd != '\0') return Usage();
    strOut = bench::Make_Random_Bytes(static_cast<size_t>(cbSize));
    pszOut = argv[3];
  } else if ((strMode == "base64" || strMode == "form-escape") && argc == 4) {
    std::string strIn;
    if (!Read_File(argv[2], strIn)) {
      fprintf(stderr, "bench_make_text: cannot read %s\n", argv[2]);
      return 1;
    }
    strOut = strMode == "base64" ? bench::Reference_Base64(strIn) : bench::Form_Escape(strIn);
    pszOut = argv[3];
  } else {
    return Usage();
  }
  if (!Write_File(pszOut, strOut)) {
    fprintf(stderr, "bench_make_text: cannot write %s\n", pszOut);
    return 1;
  }
  return 0;
}

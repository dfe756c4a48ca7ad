// Differential fuzz target: the open's piecewise road (Open_Text, which
// keeps UTF-8 and ISO-8859-1 files as they are and writes the Base64 in
// pieces) must give the same result code, reported encoding and Base64 as
// converting the whole text and encoding it at once.
//
// Input: byte 0 picks the encoding asked for (low four bits: the names as
// libiconv spells them, then other spellings of the same charsets); the rest
// is the file's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text-editor/content_operator.h"

namespace {

constexpr const char *kEncodings[] = {
    nullptr, "auto",  "UTF-8", "ISO-8859-1", "UTF-16LE", "Shift_JIS", "windows-1252", "UTF-16BE",
    "",      "utf-8", "L1",    "latin1",     "utf-16le", "sjis",      "CP819",        "Utf-16Be",
};

// Everything Write_Base64 writes, through a memory stream.
std::string Written_Base64(const Open_Text &oText) {
  char *pszBuffer = nullptr;
  size_t cbBuffer = 0;
  FILE *pfOut = open_memstream(&pszBuffer, &cbBuffer);
  if (pfOut == nullptr) abort();
  if (!oText.Write_Base64(pfOut)) abort();
  fclose(pfOut);
  std::string strOut(pszBuffer, cbBuffer);
  free(pszBuffer);
  return strOut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
  if (cbData == 0) return 0;
  const char *pszEncoding = kEncodings[pData[0] & 15];
  const std::string strFile(reinterpret_cast<const char *>(pData + 1), cbData - 1);

  std::string strWhole, strWholeEncoding;
  const int iWhole =
      Convert_Content(pszEncoding, "UTF-8", true, strFile, strWhole, strWholeEncoding);

  Byte_Buffer oFile;
  if (!oFile.Allocate(strFile.size())) abort();
  memcpy(oFile.pData, strFile.data(), strFile.size());
  oFile.cbData = strFile.size();
  Open_Text oText;
  std::string strEncoding;
  const int iPieces = oText.Prepare(pszEncoding, oFile, strEncoding);
  if (iPieces != iWhole) {
    fprintf(stderr, "%s: result %d, whole %d\n", pszEncoding, iPieces, iWhole);
    abort();
  }
  if (iWhole < 0) return 0;
  if (strEncoding != strWholeEncoding) abort();
  if (Written_Base64(oText) != TXT_Base64_Encode(strWhole)) {
    fprintf(stderr, "%s: the Base64 differs (%zu bytes of text)\n", pszEncoding, strWhole.size());
    abort();
  }
  return 0;
}

// Differential fuzz target: every vectorised form of the UTF-8 scans that
// this processor runs must give exactly the plain loop's results for the
// same text: the same well-formed prefix, the same refusal or the same
// ISO-8859-1 bytes (into a buffer of its own and where the text lies), and
// an untouched text where it refuses.
//
// Input: byte 0 sets how many ASCII bytes come before the text (bits 0-5,
// so that a sequence can be moved across every block boundary) and how
// many times the text is repeated (bits 6-7: 1, 2, 4 or 8, for texts longer
// than a few blocks); the rest is the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text-editor/fast_path_utf8.h"

namespace {

using TEXT_EDITOR::Utf8_Scan_Form;

[[noreturn]] void Differ(const Utf8_Scan_Form &tForm, const char *pszWhat, size_t nGot,
                         size_t nWant) {
  fprintf(stderr, "utf8_scan_fuzz: form %s: %s: %zu, plain loop: %zu\n", tForm.pszName, pszWhat,
          nGot, nWant);
  abort();
}

// The form's ISO-8859-1 of the text, into a buffer of its own or in place:
// false when it refuses (after checking that the text is as it was).
bool To_Latin1(const Utf8_Scan_Form &tForm, const std::string &strText, bool bInPlace,
               std::string &strOut) {
  std::string strWork = strText;
  const auto *pIn = reinterpret_cast<const unsigned char *>(strWork.data());
  std::string strRoom(strText.size(), '\0');
  char *pOut = bInPlace ? &strWork[0] : &strRoom[0];
  const char *pszEnd = tForm.pfnToLatin1(pIn, strWork.size(), pOut);
  if (pszEnd == nullptr) {
    if (strWork != strText) Differ(tForm, "refused, but wrote into the text", 1, 0);
    return false;
  }
  if (pszEnd < pOut || static_cast<size_t>(pszEnd - pOut) > strText.size()) {
    Differ(tForm, "output end outside the room", static_cast<size_t>(pszEnd - pOut),
           strText.size());
  }
  strOut.assign(pOut, static_cast<size_t>(pszEnd - pOut));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
  if (cbData == 0) return 0;
  const size_t cbPad = pData[0] & 0x3F;
  const size_t nRepeat = size_t{1} << (pData[0] >> 6);
  std::string strText(cbPad, 'a');
  for (size_t i = 0; i < nRepeat; ++i) {
    strText.append(reinterpret_cast<const char *>(pData + 1), cbData - 1);
  }
  const auto *pText = reinterpret_cast<const unsigned char *>(strText.data());

  size_t nForms = 0;
  const Utf8_Scan_Form *ptForms = TEXT_EDITOR::Utf8_Scan_Forms(&nForms);
  const Utf8_Scan_Form &tPlain = ptForms[0];
  const size_t cbPrefix = tPlain.pfnValidPrefix(pText, strText.size());
  std::string strLatin1, strLatin1InPlace;
  const bool bLatin1 = To_Latin1(tPlain, strText, false, strLatin1);
  if (To_Latin1(tPlain, strText, true, strLatin1InPlace) != bLatin1 ||
      strLatin1InPlace != strLatin1) {
    Differ(tPlain, "in place differs from its own output", strLatin1InPlace.size(),
           strLatin1.size());
  }
  for (size_t iForm = 1; iForm < nForms; ++iForm) {
    const Utf8_Scan_Form &tForm = ptForms[iForm];
    const size_t cbGot = tForm.pfnValidPrefix(pText, strText.size());
    if (cbGot != cbPrefix) Differ(tForm, "well-formed prefix", cbGot, cbPrefix);
    for (const bool bInPlace : {false, true}) {
      std::string strOut;
      const bool bGot = To_Latin1(tForm, strText, bInPlace, strOut);
      if (bGot != bLatin1) {
        Differ(tForm, bInPlace ? "ISO-8859-1 in place converted" : "ISO-8859-1 converted", bGot,
               bLatin1);
      }
      if (strOut != strLatin1) {
        size_t iFirst = 0;
        while (iFirst < strOut.size() && iFirst < strLatin1.size() &&
               strOut[iFirst] == strLatin1[iFirst]) {
          ++iFirst;
        }
        Differ(tForm,
               bInPlace ? "ISO-8859-1 in place, first different byte"
                        : "ISO-8859-1, first different byte",
               iFirst, strLatin1.size());
      }
    }
  }
  return 0;
}

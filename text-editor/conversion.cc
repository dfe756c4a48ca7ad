// The conversion loop: detection when asked, the fast paths where the table
// gives one, GNU libiconv for everything else. See conversion.h.
#include "text-editor/conversion.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "text-editor/detection.h"
#include "text-editor/fast_path.h"

using std::string;

namespace TEXT_EDITOR {

namespace {

// Output room beyond four bytes per input byte: a byte-order mark (at most
// four bytes) and the shift back to the initial state (at most four).
constexpr size_t kOutputSlack = 8;

}  // namespace

int Begin_Conversion(const char *pszEncodingFrom, const char *pszEncodingTo, bool bDiscardILSEQ,
                     const char *pData, size_t cbData, Conversion &oConv,
                     string &strEncodeDetected) {
  const char *pszSource = pszEncodingFrom;
  if (pszEncodingFrom == nullptr || pszEncodingFrom[0] == '\0' ||
      strcmp(pszEncodingFrom, "auto") == 0) {
    const char *pszFileEncoding = Detect_Encoding(pData, cbData);
    pszSource = pszFileEncoding != nullptr ? pszFileEncoding : "UTF-8";
  }

  strEncodeDetected = Reported_Charset(pszSource);
  const char *pszTarget = Target_Charset(pszEncodingTo);

  // libiconv reads "//TRANSLIT" and "//IGNORE" after a name as orders to
  // rewrite or drop the characters the charset lacks, which only a forced
  // save may do: a name with a '/' names no charset.
  if (strchr(pszSource, '/') != nullptr || strchr(pszTarget, '/') != nullptr) {
    return kResultNoConversion;
  }
  errno = 0;
  oConv.oIconv.cd = iconv_open(pszTarget, pszSource);
  if (!oConv.oIconv.Opened()) {
    return errno == ENOMEM ? -ENOMEM : kResultNoConversion;
  }
  if (bDiscardILSEQ) {
    int discard_ilseq = 1;
    if (iconvctl(oConv.oIconv.cd, ICONV_SET_DISCARD_ILSEQ, &discard_ilseq) != 0) {
      return kResultFailed;
    }
  }
  oConv.pszSource = pszSource;
  oConv.pszTarget = pszTarget;
  return 0;
}

int Convert_With_Iconv(Conversion &oConv, bool bDiscardILSEQ, const char *pData, size_t cbData,
                       Byte_Buffer &oOut) {
  size_t cbInLength = cbData;
  if (cbInLength > (SIZE_MAX - kOutputSlack) / 4) return -ENOMEM;
  const size_t cbRoom = 4 * cbInLength + kOutputSlack;
  size_t cbOutLength = cbRoom;
  if (!oOut.Allocate(cbRoom, true)) return -ENOMEM;
  char *pszOutPtr = oOut.pData;
  const char *pszInBuf = pData;

  while (cbInLength != 0) {
    errno = 0;
    if (iconv(oConv.oIconv.cd, &pszInBuf, &cbInLength, &pszOutPtr, &cbOutLength) ==
        static_cast<size_t>(-1)) {
      if (bDiscardILSEQ && errno == EINVAL) {
        // An incomplete sequence at the end of the input: skip a byte.
        ++pszInBuf;
        --cbInLength;
        errno = 0;
        continue;
      }
      return -errno;
    }
  }
  // A stateful encoding (UTF-7, the ISO-2022 family) ends in its initial
  // state: without this the last characters, or the final shift back,
  // would be missing.
  errno = 0;
  if (iconv(oConv.oIconv.cd, nullptr, nullptr, &pszOutPtr, &cbOutLength) ==
      static_cast<size_t>(-1)) {
    return -errno;
  }
  oOut.cbData = cbRoom - cbOutLength;
  return 0;
}

namespace {

// Converts the cbText bytes at pText by the fast path tPath into oOut: where
// they lie when the output is never longer (UTF-8 as it is, UTF-8 into
// ISO-8859-1), else into oOut.strOwned. false leaves both untouched for
// iconv.
bool Convert_Without_Iconv(const Fast_Path &tPath, char *pText, size_t cbText,
                           Converted_Bytes &oOut) {
  const auto *pszIn = reinterpret_cast<const unsigned char *>(pText);
  if (tPath.eRoad == Fast_Road::kKeep) {
    if (!Is_Utf8(pText, cbText)) return false;
    oOut.pData = pText;
    oOut.cbData = cbText;
    return true;
  }
  if (tPath.eRoad == Fast_Road::kIconv) return false;
  if (tPath.bUtf8First && !Is_Utf8(pText, cbText)) return false;
  const size_t cbRoom = tPath.Room(pszIn, cbText);
  if (cbRoom == SIZE_MAX) return false;
  if (tPath.pfnAppend != nullptr) {
    string strOut;
    strOut.reserve(cbRoom);
    const Piece_Sink oSink = {[](void *pContext, const char *pData, size_t cbData) {
                                static_cast<string *>(pContext)->append(pData, cbData);
                                return true;
                              },
                              &strOut};
    if (!tPath.pfnAppend(pszIn, cbText, oSink)) return false;
    oOut.strOwned.swap(strOut);
  } else if (tPath.bInPlace) {
    // The converter decides before it writes: a text it refuses is as it was.
    char *pszEnd = tPath.pfnConvert(pszIn, cbText, pText);
    if (pszEnd == nullptr) return false;
    oOut.pData = pText;
    oOut.cbData = static_cast<size_t>(pszEnd - pText);
    return true;
  } else {
    string strOut(cbRoom, '\0');
    char *pszEnd = tPath.pfnConvert(pszIn, cbText, &strOut[0]);
    if (pszEnd == nullptr) return false;
    strOut.resize(static_cast<size_t>(pszEnd - strOut.data()));
    oOut.strOwned.swap(strOut);
  }
  oOut.pData = oOut.strOwned.data();
  oOut.cbData = oOut.strOwned.size();
  return true;
}

// Compares a conversion's output, piece by piece, with the bytes it should
// give.
struct Output_Comparison {
  const char *pExpected;
  size_t cbExpected;
  size_t cbSeen = 0;
  bool bDiffers = false;

  bool Take(const char *pData, size_t cbData) {
    if (cbData > cbExpected - cbSeen || memcmp(pExpected + cbSeen, pData, cbData) != 0) {
      bDiffers = true;
      return false;
    }
    cbSeen += cbData;
    return true;
  }
  bool Whole() const { return !bDiffers && cbSeen == cbExpected; }
};

}  // namespace

bool Converts_Back_To(const char *pText, size_t cbText, const char *pszEncoding,
                      const char *pExpected, size_t cbExpected) {
  // As Convert_Content("UTF-8", pszEncoding, false, ...) answers.
  if (cbText == 0) return cbExpected == 0;
  Conversion oConv;
  string strIgnored;
  if (Begin_Conversion("UTF-8", pszEncoding, false, pText, cbText, oConv, strIgnored) < 0) {
    return false;
  }
  Output_Comparison oCompare{pExpected, cbExpected};
  const Piece_Sink oSink = {[](void *pContext, const char *pData, size_t cbData) {
                              return static_cast<Output_Comparison *>(pContext)->Take(pData,
                                                                                      cbData);
                            },
                            &oCompare};
  const auto *pszIn = reinterpret_cast<const unsigned char *>(pText);
  const Fast_Path tPath = Fast_Path_For(oConv.pszSource, oConv.pszTarget);
  if (tPath.eRoad == Fast_Road::kKeep && Is_Utf8(pText, cbText)) {
    return cbText == cbExpected && memcmp(pText, pExpected, cbText) == 0;
  }
  if (tPath.pfnAppend != nullptr && (!tPath.bUtf8First || Is_Utf8(pText, cbText))) {
    // The fast road's output is libiconv's, piece for piece: a piece that
    // differs is an answer, a text the road cannot convert goes to libiconv.
    if (tPath.pfnAppend(pszIn, cbText, oSink)) return oCompare.Whole();
    if (oCompare.bDiffers) return false;
    oCompare.cbSeen = 0;
  } else if (tPath.pfnConvert != nullptr) {
    Byte_Buffer oOut;
    const size_t cbRoom = tPath.Room(pszIn, cbText);
    if (cbRoom != SIZE_MAX && oOut.Allocate(cbRoom)) {
      char *pszEnd = tPath.pfnConvert(pszIn, cbText, oOut.pData);
      if (pszEnd != nullptr)
        return oCompare.Take(oOut.pData, static_cast<size_t>(pszEnd - oOut.pData)) &&
               oCompare.Whole();
    }
  }
  // libiconv, into a piece on the stack at a time.
  char szPiece[16384];
  const char *pszInBuf = pText;
  size_t cbInLength = cbText;
  for (bool bFlushed = false; !bFlushed;) {
    char *pszOutPtr = szPiece;
    size_t cbOutLength = sizeof szPiece;
    errno = 0;
    size_t nDone;
    if (cbInLength != 0) {
      nDone = iconv(oConv.oIconv.cd, &pszInBuf, &cbInLength, &pszOutPtr, &cbOutLength);
    } else {
      // The shift back to the initial state of a stateful encoding.
      nDone = iconv(oConv.oIconv.cd, nullptr, nullptr, &pszOutPtr, &cbOutLength);
      bFlushed = nDone != static_cast<size_t>(-1);
    }
    if (nDone == static_cast<size_t>(-1) && errno != E2BIG) return false;
    if (!oCompare.Take(szPiece, static_cast<size_t>(pszOutPtr - szPiece))) return false;
  }
  return oCompare.Whole();
}

}  // namespace TEXT_EDITOR

int Convert_Content_In_Place(const char *pszEncodingFrom, const char *pszEncodingTo,
                             bool bDiscardILSEQ, char *pText, size_t cbText, Converted_Bytes &oOut,
                             string &strEncodeDetected) {
  using namespace TEXT_EDITOR;
  oOut.pData = nullptr;
  oOut.cbData = 0;
  try {
    if (cbText == 0) {
      oOut.pData = pText;
      strEncodeDetected = "UTF-8";
      return 0;
    }
    Conversion oConv;
    int iRet = Begin_Conversion(pszEncodingFrom, pszEncodingTo, bDiscardILSEQ, pText, cbText, oConv,
                                strEncodeDetected);
    if (iRet < 0) return iRet;
    oOut.pData = pText;
    if (Convert_Without_Iconv(Fast_Path_For(oConv.pszSource, oConv.pszTarget), pText, cbText,
                              oOut)) {
      return 0;
    }
    iRet = Convert_With_Iconv(oConv, bDiscardILSEQ, pText, cbText, oOut.oOwned);
    if (iRet < 0) return iRet;
    oOut.pData = oOut.oOwned.pData;
    oOut.cbData = oOut.oOwned.cbData;
    return 0;
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
}

int Convert_Content(const char *pszEncodingFrom, const char *pszEncodingTo, bool bDiscardILSEQ,
                    string strText, string &strOutput, string &strEncodeDetected) {
  Converted_Bytes oOut;
  int iRet = Convert_Content_In_Place(pszEncodingFrom, pszEncodingTo, bDiscardILSEQ, &strText[0],
                                      strText.size(), oOut, strEncodeDetected);
  if (iRet < 0) {
    // A conversion that had begun leaves no output.
    if (oOut.pData != nullptr) strOutput.clear();
    return iRet;
  }
  try {
    if (oOut.pData == strText.data()) {
      strText.resize(oOut.cbData);
      strOutput.swap(strText);
    } else if (oOut.pData == oOut.strOwned.data()) {
      strOutput.swap(oOut.strOwned);
    } else {
      strOutput.assign(oOut.pData, oOut.cbData);
    }
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  return 0;
}

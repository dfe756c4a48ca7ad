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

// Converts strText by the fast path tPath into strOutput; false leaves both
// as they were for libiconv. strText may be converted where it lies.
bool Convert_Without_Iconv(const Fast_Path &tPath, string &strText, string &strOutput) {
  const auto *pszIn = reinterpret_cast<const unsigned char *>(strText.data());
  const size_t cbText = strText.size();
  if (tPath.eRoad == Fast_Road::kKeep) {
    if (!Is_Utf8(strText.data(), cbText)) return false;
    strOutput.swap(strText);
    return true;
  }
  if (tPath.eRoad == Fast_Road::kIconv) return false;
  if (tPath.bUtf8First && !Is_Utf8(strText.data(), cbText)) return false;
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
    strOutput.swap(strOut);
    return true;
  }
  if (tPath.bInPlace) {
    char *pszEnd = tPath.pfnConvert(pszIn, cbText, &strText[0]);
    if (pszEnd == nullptr) return false;
    strText.resize(static_cast<size_t>(pszEnd - strText.data()));
    strOutput.swap(strText);
    return true;
  }
  string strOut(cbRoom, '\0');
  char *pszEnd = tPath.pfnConvert(pszIn, cbText, &strOut[0]);
  if (pszEnd == nullptr) return false;
  strOut.resize(static_cast<size_t>(pszEnd - strOut.data()));
  strOutput.swap(strOut);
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

int Convert_Content(const char *pszEncodingFrom, const char *pszEncodingTo, bool bDiscardILSEQ,
                    string strText, string &strOutput, string &strEncodeDetected) {
  using namespace TEXT_EDITOR;
  try {
    if (strText.empty()) {
      strOutput.clear();
      strEncodeDetected = "UTF-8";
      return 0;
    }
    Conversion oConv;
    int iRet = Begin_Conversion(pszEncodingFrom, pszEncodingTo, bDiscardILSEQ, strText.data(),
                                strText.size(), oConv, strEncodeDetected);
    if (iRet < 0) return iRet;
    if (Convert_Without_Iconv(Fast_Path_For(oConv.pszSource, oConv.pszTarget), strText,
                              strOutput)) {
      return 0;
    }
    Byte_Buffer oOut;
    strOutput.clear();
    iRet = Convert_With_Iconv(oConv, bDiscardILSEQ, strText.data(), strText.size(), oOut);
    if (iRet < 0) return iRet;
    strOutput.assign(oOut.pData, oOut.cbData);
    return 0;
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
}

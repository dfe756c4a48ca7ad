// The text of an open, prepared once and written as Base64 in pieces. See
// Open_Text in content_operator.h.
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "text-editor/base64.h"
#include "text-editor/content_operator.h"
#include "text-editor/conversion.h"
#include "text-editor/fast_path.h"

using std::string;

// Prepare takes over a file's bytes and settles, before anything is written, which bytes make up
// its UTF-8 text. Those are the file's own when they already serve, or a converted buffer from a
// fast converter or else iconv. ISO-8859-1 is only marked there and turned into UTF-8 while it is
// written. Both Write_Base64 overloads wrap their sink in a callback with a context pointer and
// share Write_Base64_To, so Prepare has to succeed first. The caller's buffer is emptied even when
// Prepare then fails.
int Open_Text::Prepare(const char *pszEncodingFrom, Byte_Buffer &oFile, string &strEncodeDetected,
                       bool bKeepFile) {
  using namespace TEXT_EDITOR;
  m_oFile.Reset();
  m_oText.Reset();
  m_bTextIsFile = true;
  m_bLatin1 = false;
  m_iRoundTrips = -1;
  try {
    m_oFile.Swap(oFile);
    oFile.Reset();
    // An empty file is reported as UTF-8 whatever encoding was asked for, and no conversion is
    // begun.
    if (m_oFile.cbData == 0) {
      strEncodeDetected = "UTF-8";
      return 0;
    }
    Conversion oConv;
    int iRet = Begin_Conversion(pszEncodingFrom, "UTF-8", true, m_oFile.pData, m_oFile.cbData,
                                oConv, strEncodeDetected);
    if (iRet < 0) return iRet;
    const auto *pszIn = reinterpret_cast<const unsigned char *>(m_oFile.pData);
    const Fast_Path tPath = Fast_Path_For(oConv.pszSource, oConv.pszTarget);
    if (tPath.eRoad == Fast_Road::kLatin1) {
      m_bLatin1 = true;
      return 0;
    }
    // Bytes on the keep road that are not valid UTF-8 go on to iconv below, since that road has no
    // converter of its own.
    if (tPath.eRoad == Fast_Road::kKeep && Is_Utf8(m_oFile.pData, m_oFile.cbData)) return 0;
    m_bTextIsFile = false;
    Byte_Buffer oOut;
    if (tPath.eRoad == Fast_Road::kConvert && tPath.pfnConvert != nullptr) {
      const size_t cbRoom = tPath.Room(pszIn, m_oFile.cbData);
      if (cbRoom == SIZE_MAX || !oOut.Allocate(cbRoom)) return -ENOMEM;
      // With the file kept (for an open's details), the road that also
      // tells whether the text comes back whole, where there is one.
      bool bRoundTrips = false;
      const bool bChecking = bKeepFile && tPath.pfnConvertChecking != nullptr;
      char *pszEnd = bChecking
                         ? tPath.pfnConvertChecking(pszIn, m_oFile.cbData, oOut.pData, &bRoundTrips)
                         : tPath.pfnConvert(pszIn, m_oFile.cbData, oOut.pData);
      if (bChecking && pszEnd != nullptr) m_iRoundTrips = bRoundTrips ? 1 : 0;
      if (pszEnd != nullptr) oOut.cbData = static_cast<size_t>(pszEnd - oOut.pData);
      // A null end means the fast converter gave up. Dropping its buffer makes the test below
      // choose iconv, and m_iRoundTrips stays -1.
      if (pszEnd == nullptr) oOut.Reset();
    }
    if (oOut.pData == nullptr) {
      iRet = Convert_With_Iconv(oConv, true, m_oFile.pData, m_oFile.cbData, oOut);
      if (iRet < 0) return iRet;
    }
    // Without details the file's bytes are not needed any more.
    if (!bKeepFile) m_oFile.Reset();
    m_oText.Swap(oOut);
    return 0;
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
}

bool Open_Text::Write_Base64(FILE *pfOut) const {
  return Write_Base64_To(
      [](void *pContext, const char *pData, size_t cbData) {
        return fwrite(pData, 1, cbData, static_cast<FILE *>(pContext)) == cbData;
      },
      pfOut);
}

bool Open_Text::Write_Base64(bool (*pfnWrite)(const char *pData, size_t cbData)) const {
  return Write_Base64_To(
      [](void *pContext, const char *pData, size_t cbData) {
        // The context is the address of the function pointer, because C++ does not guarantee that
        // a function pointer itself fits in a void *. The parameter outlives the call, so the
        // address stays valid.
        return (*static_cast<bool (**)(const char *, size_t)>(pContext))(pData, cbData);
      },
      &pfnWrite);
}

bool Open_Text::Write_Base64_To(bool (*pfnWrite)(void *pContext, const char *pData, size_t cbData),
                                void *pContext) const {
  TEXT_EDITOR::Base64_Writer oWriter(pfnWrite, pContext);
  const auto *pszIn = reinterpret_cast<const unsigned char *>(Text_Data());
  const size_t cbText = Text_Size();
  if (!m_bLatin1) {
    oWriter.Add(pszIn, cbText);
    return oWriter.Finish();
  }
  // ISO-8859-1 in pieces, each at most twice its size in UTF-8.
  constexpr size_t kPiece = 16384;
  unsigned char szUtf8[2 * kPiece];
  // 40000 bytes, for example, go out as pieces of 16384, 16384 and 7232.
  for (size_t i = 0; i < cbText; i += kPiece) {
    const size_t cbPiece = cbText - i < kPiece ? cbText - i : kPiece;
    char *pszEnd =
        TEXT_EDITOR::Latin1_To_Utf8(pszIn + i, cbPiece, reinterpret_cast<char *>(szUtf8));
    oWriter.Add(szUtf8, static_cast<size_t>(pszEnd - reinterpret_cast<char *>(szUtf8)));
  }
  // Finish comes once, after the last piece, as Base64 padding may stand only at the end.
  return oWriter.Finish();
}

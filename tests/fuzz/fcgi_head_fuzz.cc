// Fuzzes the reader of a FastCGI connection's head, the part of the
// responder that reads what any client of its socket sends. The first byte
// sets the size of the pieces in which the rest arrives; the head scanned
// piece by piece must give what it gives scanned whole, stay within its
// bounds, and the parameters of a whole head must be found by their names.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "platform/linux/responder/fastcgi.h"

namespace {

using TEXT_EDITOR::Fcgi_Head;
using TEXT_EDITOR::Fcgi_Head_Result;

void Check(bool bHolds, const char *pszWhat) {
  if (!bHolds) {
    fprintf(stderr, "fcgi_head_fuzz: %s\n", pszWhat);
    abort();
  }
}

Fcgi_Head_Result Scan_In_Pieces(const uint8_t *pData, size_t cbData, size_t cbPiece,
                                Fcgi_Head &oHead) {
  Fcgi_Head_Result eResult = Fcgi_Head_Result::kMore;
  size_t cbHave = 0;
  while (true) {
    cbHave = cbHave + cbPiece < cbData ? cbHave + cbPiece : cbData;
    eResult = TEXT_EDITOR::Scan_Fcgi_Head(oHead, pData, cbHave);
    Check(oHead.cbScanned <= cbHave, "scanned past the bytes it was given");
    if (eResult != Fcgi_Head_Result::kMore || cbHave == cbData) return eResult;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
  if (cbData < 1) return 0;
  const size_t cbPiece = static_cast<size_t>(pData[0]) + 1;
  ++pData;
  --cbData;
  Fcgi_Head oWhole;
  const Fcgi_Head_Result eWhole = TEXT_EDITOR::Scan_Fcgi_Head(oWhole, pData, cbData);
  Fcgi_Head oPieces;
  const Fcgi_Head_Result ePieces = Scan_In_Pieces(pData, cbData, cbPiece, oPieces);
  Check(eWhole == ePieces, "pieces and the whole give another result");
  Check(oWhole.strParams.size() <= TEXT_EDITOR::kMaxFcgiParamBytes, "parameters past the bound");
  Check(eWhole != Fcgi_Head_Result::kMore || cbData <= TEXT_EDITOR::kMaxFcgiHeadBytes,
        "a head past its bound still waits for more");
  if (eWhole != Fcgi_Head_Result::kDone) return 0;
  Check(oWhole.cbHead == oPieces.cbHead && oWhole.strParams == oPieces.strParams &&
            oWhole.idRequest == oPieces.idRequest && oWhole.idRequest != 0 &&
            oWhole.cbHead <= cbData,
        "pieces and the whole give another head");

  // Every name of the stream is found, with the value of its first pair.
  TEXT_EDITOR::Fcgi_Params oParams;
  if (!oParams.Parse(oWhole.strParams)) return 0;
  const std::string &strStream = oWhole.strParams;
  size_t iAt = 0;
  auto Length = [&](size_t &cb) {
    const unsigned char c = static_cast<unsigned char>(strStream[iAt]);
    if (c < 0x80) {
      cb = c;
      iAt += 1;
      return;
    }
    cb = (static_cast<size_t>(c & 0x7f) << 24) |
         (static_cast<size_t>(static_cast<unsigned char>(strStream[iAt + 1])) << 16) |
         (static_cast<size_t>(static_cast<unsigned char>(strStream[iAt + 2])) << 8) |
         static_cast<size_t>(static_cast<unsigned char>(strStream[iAt + 3]));
    iAt += 4;
  };
  while (iAt < strStream.size()) {
    size_t cbName = 0;
    size_t cbValue = 0;
    Length(cbName);
    Length(cbValue);
    // A name ends at its first NUL.
    const std::string strName = strStream.substr(iAt, cbName).c_str();
    iAt += cbName + cbValue;
    Check(oParams.Get(strName.c_str()) != nullptr, "a name of the stream is not found");
  }
  oParams.Clear();
  Check(oParams.Get("REMOTE_USER") == nullptr, "a cleared parameter is still found");
  return 0;
}

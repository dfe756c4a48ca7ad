// The one writer of the reply.
#include "platform/reply.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/linux/reply_sink.h"

namespace TEXT_EDITOR {
namespace {

bool Write_Stdout(void * /*pContext*/, const char *pData, size_t cbData) {
  return fwrite(pData, 1, cbData, stdout) == cbData;
}

// The reply of this process: one request, one reply.
struct Reply_State {
  Reply_Sink oSink{Write_Stdout, nullptr};
  bool bFailed = false;
  char aHead[kReplyHeadBytes] = {};
  size_t cbHead = 0;
};

Reply_State &State() {
  static Reply_State oState;
  return oState;
}

}  // namespace

void Set_Reply_Sink(const Reply_Sink &oSink) {
  Reply_State &oState = State();
  oState.oSink = oSink;
  oState.bFailed = false;
  // A new reply: a worker serves many, and the head kept for the saves' log
  // is this one's, never the text of a reply before it.
  explicit_bzero(oState.aHead, sizeof oState.aHead);
  oState.cbHead = 0;
}

std::string_view Reply_Head() {
  const Reply_State &oState = State();
  return std::string_view(oState.aHead, oState.cbHead);
}

}  // namespace TEXT_EDITOR

bool Kestrix_Reply_Write(const char *pData, size_t cbData) {
  TEXT_EDITOR::Reply_State &oState = TEXT_EDITOR::State();
  if (oState.bFailed) return false;
  if (cbData == 0) return true;
  if (oState.cbHead < sizeof oState.aHead) {
    const size_t cbCopy = std::min(cbData, sizeof oState.aHead - oState.cbHead);
    memcpy(oState.aHead + oState.cbHead, pData, cbCopy);
    oState.cbHead += cbCopy;
  }
  if (!oState.oSink.pfnWrite(oState.oSink.pContext, pData, cbData)) oState.bFailed = true;
  return !oState.bFailed;
}

bool Kestrix_Reply_Printf(const char *pszFormat, ...) {
  char szText[1024];
  va_list tArgs;
  va_start(tArgs, pszFormat);
  const int cbText = vsnprintf(szText, sizeof szText, pszFormat, tArgs);
  va_end(tArgs);
  if (cbText < 0) return false;
  if (static_cast<size_t>(cbText) < sizeof szText) {
    return Kestrix_Reply_Write(szText, static_cast<size_t>(cbText));
  }
  // A longer text (a message that quotes a long value) gets a buffer of its
  // own size.
  std::unique_ptr<char[]> oText(new (std::nothrow) char[static_cast<size_t>(cbText) + 1]);
  if (!oText) return false;
  va_start(tArgs, pszFormat);
  vsnprintf(oText.get(), static_cast<size_t>(cbText) + 1, pszFormat, tArgs);
  va_end(tArgs);
  return Kestrix_Reply_Write(oText.get(), static_cast<size_t>(cbText));
}

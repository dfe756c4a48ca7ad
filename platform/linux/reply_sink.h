// Where the reply writer of platform/reply.h sends the reply's bytes.
#ifndef PLATFORM_LINUX_REPLY_SINK_H_
#define PLATFORM_LINUX_REPLY_SINK_H_

#include <cstddef>
#include <string_view>

namespace TEXT_EDITOR {

// pfnWrite gets each piece of the reply in order and answers false when it
// could not be written.
struct Reply_Sink {
  bool (*pfnWrite)(void *pContext, const char *pData, size_t cbData) = nullptr;
  void *pContext = nullptr;
};

// Sends the rest of this process's reply to oSink, or the reply of the next
// request to a new sink (a failed write of the one before is forgotten, and
// so is the head kept of its reply); until it is called, the reply goes to
// standard output.
void Set_Reply_Sink(const Reply_Sink &oSink);

// The first bytes of this process's reply (its header included), as far as
// kReplyHeadBytes: what the system log tells of the reply.
constexpr size_t kReplyHeadBytes = 256;
std::string_view Reply_Head();

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_REPLY_SINK_H_

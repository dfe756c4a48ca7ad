// The handoff between the responder's master and a worker, over a real
// channel: a connection and its bytes cross whole, and anything else is
// told apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/linux/responder/handoff.h"

namespace {

using TEXT_EDITOR::Channel_News;
using TEXT_EDITOR::Handed_Connection;
using TEXT_EDITOR::kMaxHandedBytes;
using TEXT_EDITOR::Receive_Result;

// The channel's two ends, closed at the end of the test.
struct Channel {
  int afd[2] = {-1, -1};
  Channel() { EXPECT_TRUE(TEXT_EDITOR::Open_Channel(afd)); }
  ~Channel() {
    for (const int fd : afd) {
      if (fd >= 0) close(fd);
    }
  }
  void Close(int i) {
    close(afd[i]);
    afd[i] = -1;
  }
};

TEST(HandoffTest, ConnectionAndBytesCrossWhole) {
  // The largest handoff needs the channel's room, which only root may set.
  const size_t cbLargest = geteuid() == 0 ? kMaxHandedBytes : 60000;
  for (const size_t cbBytes : {size_t{1}, size_t{5000}, cbLargest}) {
    SCOPED_TRACE(cbBytes);
    Channel oChannel;
    int afdPipe[2];
    ASSERT_EQ(pipe(afdPipe), 0);
    std::string strBytes(cbBytes, '\0');
    for (size_t i = 0; i < cbBytes; ++i) strBytes[i] = static_cast<char>(i * 7 + 3);
    Handed_Connection tSent;
    tSent.fd = afdPipe[0];
    tSent.iAcceptedMs = 0x123456789aLL;
    tSent.pBytes = reinterpret_cast<const unsigned char *>(strBytes.data());
    tSent.cbBytes = cbBytes;
    ASSERT_TRUE(TEXT_EDITOR::Send_Connection(oChannel.afd[0], tSent));
    close(afdPipe[0]);

    static unsigned char aBytes[kMaxHandedBytes];
    Handed_Connection tReceived;
    ASSERT_EQ(TEXT_EDITOR::Receive_Connection(oChannel.afd[1], aBytes, tReceived),
              Receive_Result::kConnection);
    EXPECT_EQ(tReceived.iAcceptedMs, tSent.iAcceptedMs);
    EXPECT_EQ(tReceived.pBytes, aBytes);
    ASSERT_EQ(tReceived.cbBytes, cbBytes);
    EXPECT_EQ(memcmp(tReceived.pBytes, strBytes.data(), cbBytes), 0);
    // The descriptor is the pipe's read end, closed on exec in the worker.
    EXPECT_EQ(fcntl(tReceived.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(write(afdPipe[1], "ok", 2), 2);
    char aRead[2] = {0, 0};
    EXPECT_EQ(read(tReceived.fd, aRead, 2), 2);
    EXPECT_EQ(std::string(aRead, 2), "ok");
    close(tReceived.fd);
    close(afdPipe[1]);
  }
}

TEST(HandoffTest, WorkerTellsAClosedChannelFromABrokenMessage) {
  static unsigned char aBytes[kMaxHandedBytes];
  Handed_Connection tReceived;
  {
    Channel oChannel;
    oChannel.Close(0);
    EXPECT_EQ(TEXT_EDITOR::Receive_Connection(oChannel.afd[1], aBytes, tReceived),
              Receive_Result::kClosed);
  }
  {
    // A header that says no bytes follow, and no descriptor beside it: no
    // handoff of the master's.
    Channel oChannel;
    const unsigned char aHeader[16] = {};
    ASSERT_EQ(send(oChannel.afd[0], aHeader, sizeof aHeader, 0), 16);
    EXPECT_EQ(TEXT_EDITOR::Receive_Connection(oChannel.afd[1], aBytes, tReceived),
              Receive_Result::kBroken);
  }
}

TEST(HandoffTest, MasterHearsIdleAndGone) {
  Channel oChannel;
  EXPECT_EQ(TEXT_EDITOR::Read_Channel(oChannel.afd[0]), Channel_News::kNone);
  TEXT_EDITOR::Tell_Idle(oChannel.afd[1]);
  EXPECT_EQ(TEXT_EDITOR::Read_Channel(oChannel.afd[0]), Channel_News::kIdle);
  EXPECT_EQ(TEXT_EDITOR::Read_Channel(oChannel.afd[0]), Channel_News::kNone);
  oChannel.Close(1);
  EXPECT_EQ(TEXT_EDITOR::Read_Channel(oChannel.afd[0]), Channel_News::kGone);
}

}  // namespace

// The FastCGI writer's end of a reply, read back as records from the other
// end of a socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/responder/fastcgi.h"

namespace {

struct Record {
  int iVersion;
  int idType;
  int idRequest;
  std::string strContent;
};

// Every byte written to fdWrite until it is closed, cut into records by
// their headers; a record cut short ends the list with type -1.
std::vector<Record> Read_Records(int fdRead) {
  std::string strAll;
  char aBuffer[65536];
  ssize_t nRead;
  while ((nRead = read(fdRead, aBuffer, sizeof aBuffer)) > 0) {
    strAll.append(aBuffer, static_cast<size_t>(nRead));
  }
  std::vector<Record> vecRecords;
  size_t iAt = 0;
  while (iAt < strAll.size()) {
    const auto *p = reinterpret_cast<const unsigned char *>(strAll.data() + iAt);
    if (strAll.size() - iAt < 8) {
      vecRecords.push_back({-1, -1, -1, ""});
      break;
    }
    const size_t cbContent = static_cast<size_t>((p[4] << 8) | p[5]);
    const size_t cbPadding = p[6];
    if (strAll.size() - iAt < 8 + cbContent + cbPadding) {
      vecRecords.push_back({-1, -1, -1, ""});
      break;
    }
    vecRecords.push_back({p[0], p[1], (p[2] << 8) | p[3], strAll.substr(iAt + 8, cbContent)});
    iAt += 8 + cbContent + cbPadding;
  }
  return vecRecords;
}

TEST(FcgiReplyEndTest, LastContentStreamEndAndEndRecord) {
  const std::string kEndBody("\0\0\0\0\0\0\0\0", 8);  // app status 0, complete
  for (const size_t cbContent :
       {size_t{0}, size_t{1}, size_t{5000}, TEXT_EDITOR::kMaxFcgiWrittenContent}) {
    SCOPED_TRACE(cbContent);
    std::string strContent(cbContent, '\0');
    for (size_t i = 0; i < cbContent; ++i) strContent[i] = static_cast<char>('a' + i % 26);
    int afdPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, afdPair), 0);
    const int cbRoom = 1 << 20;
    setsockopt(afdPair[0], SOL_SOCKET, SO_SNDBUF, &cbRoom, sizeof cbRoom);
    EXPECT_TRUE(TEXT_EDITOR::Write_Fcgi_Reply_End(afdPair[0], 0x1234, strContent.data(),
                                                  strContent.size()));
    close(afdPair[0]);
    const std::vector<Record> vecRecords = Read_Records(afdPair[1]);
    close(afdPair[1]);

    std::vector<Record> vecWanted;
    if (cbContent > 0) vecWanted.push_back({1, TEXT_EDITOR::kFcgiStdout, 0x1234, strContent});
    vecWanted.push_back({1, TEXT_EDITOR::kFcgiStdout, 0x1234, ""});
    vecWanted.push_back({1, TEXT_EDITOR::kFcgiEndRequest, 0x1234, kEndBody});
    ASSERT_EQ(vecRecords.size(), vecWanted.size());
    for (size_t i = 0; i < vecWanted.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(vecRecords[i].iVersion, vecWanted[i].iVersion);
      EXPECT_EQ(vecRecords[i].idType, vecWanted[i].idType);
      EXPECT_EQ(vecRecords[i].idRequest, vecWanted[i].idRequest);
      EXPECT_EQ(vecRecords[i].strContent, vecWanted[i].strContent);
    }
  }
}

TEST(FcgiReplyEndTest, FailsWhenThePeerIsGone) {
  // As in the worker: a write to a closed connection fails, and no signal
  // ends the process.
  signal(SIGPIPE, SIG_IGN);
  for (const size_t cbContent : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(cbContent);
    int afdPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, afdPair), 0);
    close(afdPair[1]);
    EXPECT_FALSE(TEXT_EDITOR::Write_Fcgi_Reply_End(afdPair[0], 1, "x", cbContent));
    close(afdPair[0]);
  }
}

}  // namespace

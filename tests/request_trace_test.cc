// What one request asks of the kernel, seen by running the real program
// under strace: the configuration is looked at once per request, the
// account's groups are read once, and the way from a share's folder to a
// file is walked once, however many steps of the request use the file.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/sandbox.h"

namespace {

using sandbox::Reply;
using sandbox::Request;

constexpr const char *kStrace = "/usr/bin/strace";
constexpr const char *kTraceFile = "/tmp/sandbox/request.trace";

// The system calls of one request, one per line, as strace writes them.
std::vector<std::string> Trace_Request(const std::string &strBody, Reply &oReply) {
  unlink(kTraceFile);
  Request oRequest;
  oRequest.strBody = strBody;
  oRequest.vecWrapper = {kStrace, "-f", "-qq", "-e", "trace=%file,%desc,%creds", "-o", kTraceFile};
  oReply = sandbox::Run_Cgi(oRequest);
  std::vector<std::string> vecLines;
  std::ifstream oTrace(kTraceFile);
  for (std::string strLine; std::getline(oTrace, strLine);) vecLines.push_back(strLine);
  return vecLines;
}

// The lines of the calls named in vecCalls whose text holds strNeedle.
size_t Count_Calls(const std::vector<std::string> &vecLines,
                   const std::vector<std::string> &vecCalls, const std::string &strNeedle) {
  size_t nFound = 0;
  for (const std::string &strLine : vecLines) {
    if (strLine.find(strNeedle) == std::string::npos) continue;
    for (const std::string &strCall : vecCalls) {
      // strace -f writes the process id first.
      const size_t iAt = strLine.find(strCall + "(");
      if (iAt != std::string::npos && (iAt == 0 || strLine[iAt - 1] == ' ')) {
        ++nFound;
        break;
      }
    }
  }
  return nFound;
}

class RequestTraceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "no " << kStrace;
    sandbox::Reset();
    for (const char *pszDir : {"/volume1/docs/sub", "/volume1/docs/sub/inner"}) {
      ASSERT_EQ(mkdir(pszDir, 0755), 0) << pszDir;
      ASSERT_EQ(chown(pszDir, sandbox::kAlice.idUser, sandbox::kAlice.idGroup), 0) << pszDir;
    }
    sandbox::Write_File("/volume1/docs/sub/a.txt", "Caf\xc3\xa9\n", 0644, sandbox::kAlice.idUser,
                        sandbox::kAlice.idGroup);
    sandbox::Write_File("/volume1/docs/sub/inner/b.txt", "b\n", 0644, sandbox::kAlice.idUser,
                        sandbox::kAlice.idGroup);
  }
};

TEST_F(RequestTraceTest, ConfigurationAccountAndWalkOncePerRequest) {
  const std::string strContent = sandbox::Base64("Th\xc3\xa9\n");
  struct Case {
    const char *pszWhat;
    std::string strBody;
    std::string strReplyStart;  // of the reply's body
    bool bBackToRoot;           // the request takes root's identity again
  } aCases[] = {
      {"open", sandbox::Form({{"act", "open"}, {"file_path", "/docs/sub/a.txt"}}),
       "{\"success\":true,", false},
      {"open with details",
       sandbox::Form({{"act", "open"}, {"file_path", "/docs/sub/a.txt"}, {"details", "1"}}),
       "{\"success\":true,", false},
      {"save over the file",
       sandbox::Form({{"act", "save"},
                      {"file_path", "/docs/sub/a.txt"},
                      {"encoding", "UTF-8"},
                      {"content", strContent},
                      {"force_save", "1"}}),
       sandbox::kSuccess, true},
      {"save of a new file, checked for existence",
       sandbox::Form({{"act", "save"},
                      {"file_path", "/docs/sub/new.txt"},
                      {"encoding", "UTF-8"},
                      {"content", strContent}}),
       sandbox::kSuccess, true},
      {"save in place",
       sandbox::Form({{"act", "save"},
                      {"file_path", "/docs/sub/a.txt"},
                      {"encoding", "UTF-8"},
                      {"content", strContent},
                      {"force_save", "1"},
                      {"keep_permission", "1"}}),
       sandbox::kSuccess, false},
      {"list of a folder", sandbox::Form({{"act", "list"}, {"file_path", "/docs/sub/inner"}}),
       "{\"success\":true,\"entries\":", false},
      {"list of the shares", sandbox::Form({{"act", "list"}}),
       "{\"success\":true,\"shares\":", false},
  };
  const std::vector<std::string> vecStats = {"stat", "lstat", "newfstatat", "fstatat64", "statx"};
  const std::vector<std::string> vecOpens = {"open", "openat", "openat2"};
  // The group database is read once to list the account's groups, once
  // for each group's name, and once for root's groups when the request
  // returns to root.
  std::vector<gid_t> vecGroups(64);
  int nGroups = static_cast<int>(vecGroups.size());
  ASSERT_GE(
      getgrouplist(sandbox::kAlice.pszName, sandbox::kAlice.idGroup, vecGroups.data(), &nGroups),
      0);
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    Reply oReply;
    const std::vector<std::string> vecLines = Trace_Request(tCase.strBody, oReply);
    ASSERT_EQ(oReply.iExitStatus, 0) << oReply.strStderr;
    ASSERT_EQ(oReply.strBody.compare(0, tCase.strReplyStart.size(), tCase.strReplyStart), 0)
        << oReply.strBody;
    ASSERT_FALSE(vecLines.empty()) << "no trace in " << kTraceFile;
    const std::string strConf = std::string("\"") + sandbox::kSmbConfPath + "\"";
    EXPECT_EQ(Count_Calls(vecLines, vecStats, strConf), 1u) << "smb.conf looked at";
    EXPECT_EQ(Count_Calls(vecLines, vecOpens, strConf), 1u) << "smb.conf read";
    EXPECT_LE(Count_Calls(vecLines, vecOpens, "\"/etc/group\""),
              1u + static_cast<size_t>(nGroups) + (tCase.bBackToRoot ? 1u : 0u))
        << "/etc/group read";
    // Every walk from the share's folder to the file steps through "sub".
    if (tCase.strBody.find("sub") != std::string::npos) {
      EXPECT_EQ(Count_Calls(vecLines, vecOpens, "\"sub\""), 1u) << "walks through docs/sub";
    }
  }
}

// An in-place save is the user's from the writer's switch on: asking the
// kernel what the user may do with the file needs no switch, so root's
// identity is taken once, to come back from the check of the path (which
// runs as the user).
TEST_F(RequestTraceTest, InPlaceSaveTakesRootsIdentityOnlyAfterThePathCheck) {
  Reply oReply;
  const std::vector<std::string> vecLines =
      Trace_Request(sandbox::Form({{"act", "save"},
                                   {"file_path", "/docs/sub/a.txt"},
                                   {"encoding", "UTF-8"},
                                   {"content", sandbox::Base64("kept\n")},
                                   {"force_save", "1"},
                                   {"keep_permission", "1"}}),
                    oReply);
  ASSERT_EQ(oReply.strBody, sandbox::kSuccess) << oReply.strStderr;
  EXPECT_EQ(Count_Calls(vecLines, {"setresuid"}, "(-1, 0, -1)"), 1u);
  EXPECT_EQ(sandbox::Read_File("/volume1/docs/sub/a.txt"), "kept\n");
}

}  // namespace

// act=list end to end: the real program, run as the test users inside the
// sandbox, lists the shares and the folders they may see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/sandbox.h"

namespace {

using sandbox::Error;
using sandbox::Reply;
using sandbox::Request;

// Whole seconds since the epoch. Entry reads the time back from the file system, so no expected
// reply has this number written out, and another value would do as well.
constexpr long long kMtime = 1700000000;

// Runs the program once as pszUser and hands back the reply for the caller to compare. Exit status
// and header are checked here for each call, so a refusal too has to end with status 0 and the
// usual header, and only the body tells it from a success. A null pszAddr leaves the request's
// extra environment as it is.
Reply List(const char *pszUser, const std::string &strBody, const char *pszAddr = nullptr) {
  Request oRequest;
  oRequest.strUser = pszUser;
  oRequest.strBody = strBody;
  // REMOTE_ADDR is the CGI variable for the client's address. The test of the host rules sets it
  // to move one user between a network that is let in and one that is not.
  if (pszAddr != nullptr) oRequest.mapExtraEnv = {{"REMOTE_ADDR", pszAddr}};
  Reply oReply = sandbox::Run_Cgi(oRequest);
  EXPECT_EQ(oReply.iExitStatus, 0) << oReply.strStderr;
  EXPECT_EQ(oReply.strHeader, sandbox::kHeader);
  return oReply;
}

// Gives the entry (not what a link leads to) the listing's fixed time.
void Set_Mtime(const std::string &strPath) {
  // The first element is the access time, the second the modification time, which is the one the
  // listing shows. A failed ASSERT leaves only this helper, and the calling test goes on.
  struct timespec aTimes[2] = {{kMtime, 0}, {kMtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, strPath.c_str(), aTimes, 0), 0) << strPath;
}

// An entry as the reply must hold it: size and time from what strPath
// leads to.
// An entry of a listing; a name that starts with '.' is marked hidden, as
// Samba's "hide dot files" (default yes) marks it.
std::string Entry(const std::string &strName, const std::string &strPath, bool bWritable) {
  struct stat tStat;
  EXPECT_EQ(stat(strPath.c_str(), &tStat), 0) << strPath;
  return "{\"name\":\"" + strName + "\",\"type\":\"" +
         (S_ISDIR(tStat.st_mode) ? "folder" : "file") +
         "\",\"size\":" + std::to_string(tStat.st_size) +
         ",\"mtime\":" + std::to_string(tStat.st_mtim.tv_sec) +
         ",\"writable\":" + (bWritable ? "true" : "false") +
         (strName[0] == '.' ? ",\"hidden\":true}" : "}");
}

// NNOTTEXT: the names left out for not being UTF-8, said only when there are.
std::string Entries(const std::vector<std::string> &vecEntries, bool bTruncated = false,
                    int nNotText = 0) {
  std::string strReply = "{\"success\":true,\"entries\":[";
  for (size_t i = 0; i < vecEntries.size(); ++i) {
    if (i > 0) strReply += ",";
    strReply += vecEntries[i];
  }
  strReply += std::string("],\"truncated\":") + (bTruncated ? "true" : "false");
  if (nNotText > 0) strReply += ",\"not_text\":" + std::to_string(nNotText);
  return strReply + "}";
}

// Each test starts from a reset sandbox. The tests create fixed paths and assert that mkdir and
// symlink succeed, which fails with EEXIST when an earlier run's entry is still there.
class ListTest : public testing::Test {
 protected:
  void SetUp() override { sandbox::Reset(); }
};

TEST_F(ListTest, SharesTheUserMayUseInTheirOrder) {
  // The part common to the three users. It ends in a comma, so each case has to add at least one
  // more share and close the array and the object.
  const std::string strAll =
      R"({"success":true,"shares":[{"name":"docs","writable":true},)"
      R"({"name":"public","writable":false},{"name":"acl","writable":true},)";
  struct Case {
    const char *pszUser;
    std::string strExpected;
  } aCases[] = {
      {"alice", strAll +
                    R"({"name":"private","writable":true},)"
                    R"({"name":"locked","writable":true},{"name":"outside","writable":true}]})"},
      // Not in "valid users" of [private], in "invalid users" of [locked].
      {"bob", strAll + R"({"name":"outside","writable":true}]})"},
      {"carol",
       strAll + R"({"name":"locked","writable":true},{"name":"outside","writable":true}]})"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszUser);
    EXPECT_EQ(List(tCase.pszUser, "act=list").strBody, tCase.strExpected);
  }
  // "write list" and "read list" decide as for a save and an open.
  std::string strConf = sandbox::Default_Smb_Conf();
  // find gives the start of the section header, and 9 is the length of "[public]" with its
  // newline, so the new line becomes the first one of that section. For "[docs]" the length is 7.
  // Both headers must stand in the default configuration exactly so.
  strConf.insert(strConf.find("[public]\n") + 9, "  write list = alice\n");
  strConf.insert(strConf.find("[docs]\n") + 7, "  read list = bob\n");
  sandbox::Write_Smb_Conf(strConf);
  // Against the first round only docs changes for bob: "read list" takes his writing away from a
  // writable share. He is not in the "write list" of public, so that one stays read-only.
  EXPECT_EQ(List("bob", "act=list").strBody,
            R"({"success":true,"shares":[{"name":"docs","writable":false},)"
            R"({"name":"public","writable":false},{"name":"acl","writable":true},)"
            R"({"name":"outside","writable":true}]})");
  // For alice it is the other way round: "write list" makes the read-only public writable, and
  // bob's "read list" entry leaves her docs alone.
  EXPECT_EQ(List("alice", "act=list").strBody,
            R"({"success":true,"shares":[{"name":"docs","writable":true},)"
            R"({"name":"public","writable":true},{"name":"acl","writable":true},)"
            R"({"name":"private","writable":true},{"name":"locked","writable":true},)"
            R"({"name":"outside","writable":true}]})");
}

// The share rules of an open decide: a home that [homes] serves the user,
// the hosts a share lets in.
TEST_F(ListTest, SharesFollowTheHomesAndHostRules) {
  // Only alice gets a home folder, with mode 0700 and herself as owner. The folder for bob is left
  // out on purpose, since the last case needs it missing.
  ASSERT_EQ(mkdir("/volume1/homes", 0755), 0);
  ASSERT_EQ(mkdir("/volume1/homes/alice", 0700), 0);
  ASSERT_EQ(chown("/volume1/homes/alice", sandbox::kAlice.idUser, sandbox::kAlice.idGroup), 0);
  // Samba puts the service name in place of %S, here the user's name: for alice the path becomes
  // /volume1/homes/alice and the valid user alice. The reply then shows the home under her name,
  // after the other shares.
  std::string strConf = sandbox::Default_Smb_Conf() +
                        "[homes]\n  path = /volume1/homes/%S\n  writable = yes\n"
                        "  valid users = %S\n";
  strConf.insert(strConf.find("[public]\n") + 9, "  hosts allow = 192.168.1.0/24\n");
  sandbox::Write_Smb_Conf(strConf);
  // The reply is cut around public so that the case with the refused address can leave that one
  // share out.
  const std::string strHead = R"({"success":true,"shares":[{"name":"docs","writable":true},)";
  const std::string strPublic = R"({"name":"public","writable":false},)";
  const std::string strTail = R"({"name":"acl","writable":true},)";
  struct Case {
    const char *pszUser;
    const char *pszAddr;
    std::string strExpected;
  } aCases[] = {
      {"alice", "192.168.1.20",
       strHead + strPublic + strTail +
           R"({"name":"private","writable":true},{"name":"locked","writable":true},)"
           R"({"name":"outside","writable":true},{"name":"alice","writable":true}]})"},
      {"alice", "10.0.0.9",
       strHead + strTail +
           R"({"name":"private","writable":true},{"name":"locked","writable":true},)"
           R"({"name":"outside","writable":true},{"name":"alice","writable":true}]})"},
      // bob's home folder is missing: no share to use.
      {"bob", "192.168.1.20",
       strHead + strPublic + strTail + R"({"name":"outside","writable":true}]})"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(std::string(tCase.pszUser) + " " + tCase.pszAddr);
    EXPECT_EQ(List(tCase.pszUser, "act=list", tCase.pszAddr).strBody, tCase.strExpected);
  }
  // A share that is left out of the list is also refused when it is named directly, with 5025 and
  // not as an unknown share.
  EXPECT_EQ(List("alice", "act=list&file_path=/public", "10.0.0.9").strBody, Error(5025));
  // The home can be listed by the name it was shown under. It is empty, which is a success without
  // entries.
  EXPECT_EQ(List("alice", "act=list&file_path=/alice").strBody, Entries({}));
}

TEST_F(ListTest, FolderEntriesSortedWithTheirKindSizeTimeAndWhetherTheUserMayWrite) {
  const std::string strDocs = "/volume1/docs";
  sandbox::Write_File(strDocs + "/a.txt", "abc", 0644);
  sandbox::Write_File(strDocs + "/B.txt", "alice's", 0644, sandbox::kAlice.idUser,
                      sandbox::kAlice.idGroup);
  sandbox::Write_File(strDocs + "/.profile", "dot file", 0666);
  // Not a temporary file's name: listed.
  sandbox::Write_File(strDocs + "/.text_editor.conf", "settings", 0666);
  ASSERT_EQ(mkdir((strDocs + "/sub").c_str(), 0777), 0);
  ASSERT_EQ(chmod((strDocs + "/sub").c_str(), 0777), 0);
  sandbox::Write_File(strDocs + "/sub/inner.txt", "inner", 0666);
  ASSERT_EQ(mkdir((strDocs + "/closed").c_str(), 0755), 0);
  // Left out: the volumes' own folders, a save's temporary file beside its
  // target, a pipe, a name that is not UTF-8, and links that lead out of the
  // share or nowhere.
  ASSERT_EQ(mkdir((strDocs + "/.@tmp").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((strDocs + "/.@uploads").c_str(), 0777), 0);
  sandbox::Write_File(strDocs + "/.text_editor.Ab3xY9", "half a save", 0600, sandbox::kAlice.idUser,
                      sandbox::kAlice.idGroup);
  ASSERT_EQ(mkfifo((strDocs + "/pipe").c_str(), 0666), 0);
  sandbox::Write_File(strDocs + "/caf\xE9.txt", "latin-1 name", 0666);
  // Counted as not shown (not UTF-8), unless the share's veto hides it.
  ASSERT_EQ(mkdir((strDocs + "/d\xFCr").c_str(), 0777), 0);
  sandbox::Write_File(strDocs + "/\xFF.secret", "vetoed and not UTF-8", 0666);
  sandbox::Write_File("/volume1/public/elsewhere.txt", "another share", 0666);
  ASSERT_EQ(symlink("/etc/passwd", (strDocs + "/link-out").c_str()), 0);
  ASSERT_EQ(symlink("../public/elsewhere.txt", (strDocs + "/link-up").c_str()), 0);
  ASSERT_EQ(symlink("/tmp/outside", (strDocs + "/link-out-dir").c_str()), 0);
  ASSERT_EQ(symlink("missing.txt", (strDocs + "/dangling").c_str()), 0);
  // Links that stay inside: listed as what they lead to.
  ASSERT_EQ(symlink("a.txt", (strDocs + "/link-file").c_str()), 0);
  ASSERT_EQ(symlink("/volume1/docs/sub", (strDocs + "/link-dir").c_str()), 0);
  for (const char *pszName :
       {"a.txt", "B.txt", ".profile", ".text_editor.conf", "sub/inner.txt", "sub", "closed"}) {
    Set_Mtime(strDocs + "/" + pszName);
  }
  sandbox::Write_File("/volume1/public/file.txt", "read only", 0666);
  // Names the share's "veto files" hide, and a link to one.
  sandbox::Write_File(strDocs + "/notes.SECRET", "vetoed", 0666);
  ASSERT_EQ(mkdir((strDocs + "/Hidden").c_str(), 0777), 0);
  ASSERT_EQ(symlink("notes.SECRET", (strDocs + "/link-vetoed").c_str()), 0);
  std::string strConf = sandbox::Default_Smb_Conf();
  strConf.insert(strConf.find("[docs]\n") + 7, "  veto files = /*.secret/hidden/\n");
  sandbox::Write_Smb_Conf(strConf);

  struct Case {
    const char *pszUser;
    const char *pszPath;
    std::string strExpected;
  } aCases[] = {
      {"alice", "/docs",
       Entries(
           {Entry("closed", strDocs + "/closed", false), Entry("link-dir", strDocs + "/sub", true),
            Entry("sub", strDocs + "/sub", true), Entry(".profile", strDocs + "/.profile", true),
            Entry(".text_editor.conf", strDocs + "/.text_editor.conf", true),
            Entry("B.txt", strDocs + "/B.txt", true), Entry("a.txt", strDocs + "/a.txt", false),
            Entry("link-file", strDocs + "/a.txt", false)},
           false, 2)},
      {"bob", "/docs/",
       Entries(
           {Entry("closed", strDocs + "/closed", false), Entry("link-dir", strDocs + "/sub", true),
            Entry("sub", strDocs + "/sub", true), Entry(".profile", strDocs + "/.profile", true),
            Entry(".text_editor.conf", strDocs + "/.text_editor.conf", true),
            Entry("B.txt", strDocs + "/B.txt", false), Entry("a.txt", strDocs + "/a.txt", false),
            Entry("link-file", strDocs + "/a.txt", false)},
           false, 2)},
      {"alice", "/docs/sub", Entries({Entry("inner.txt", strDocs + "/sub/inner.txt", true)})},
      {"alice", "/docs/link-dir", Entries({Entry("inner.txt", strDocs + "/sub/inner.txt", true)})},
      {"alice", "/docs/closed", Entries({})},
      {"alice", "/docs/Hidden", Error(5034, "-2")},
      // A read-only share: nothing is writable.
      {"alice", "/public",
       Entries({Entry("elsewhere.txt", "/volume1/public/elsewhere.txt", false),
                Entry("file.txt", "/volume1/public/file.txt", false)})},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(std::string(tCase.pszUser) + " " + tCase.pszPath);
    EXPECT_EQ(List(tCase.pszUser, std::string("act=list&file_path=") + tCase.pszPath).strBody,
              tCase.strExpected);
  }
}

// Each refusal is the one an open of the same path gets.
TEST_F(ListTest, RefusalsAreTheOpensOwn) {
  sandbox::Write_File("/volume1/docs/a.txt", "abc", 0644);
  ASSERT_EQ(mkdir("/volume1/docs/barred", 0700), 0);
  ASSERT_EQ(mkdir("/volume1/docs/barred/inner", 0777), 0);
  ASSERT_EQ(mkdir("/volume1/docs/unreadable", 0711), 0);
  // Its names may be read, but nothing in it may be looked at.
  ASSERT_EQ(mkdir("/volume1/docs/closed", 0744), 0);
  sandbox::Write_File("/volume1/docs/closed/in.txt", "in", 0644);
  ASSERT_EQ(symlink("/tmp/outside", "/volume1/docs/link-out"), 0);
  ASSERT_EQ(symlink("../public", "/volume1/docs/link-up"), 0);
  struct Case {
    const char *pszUser;
    const char *pszPath;
    std::string strExpected;
    std::string strOpened;  // what an open of the path gets
  } aCases[] = {
      {"bob", "/locked", Error(5025), Error(5025)},
      {"bob", "/private/", Error(5025), Error(5025)},
      {"alice", "/docs/barred", Error(5025), Error(5025)},
      {"alice", "/docs/barred/inner", Error(5025), Error(5025)},
      {"alice", "/docs/unreadable", Error(5025), Error(5025)},
      {"alice", "/docs/closed", Error(5025), Error(5034, "-22")},
      {"alice", "/docs/closed/in.txt", Error(5025), Error(5025)},
      {"alice", "/docs/link-out", Error(5052, "abs path"), Error(5052, "abs path")},
      {"alice", "/docs/link-up", Error(5052, "abs path"), Error(5052, "abs path")},
      {"alice", "/docs/a.txt", Error(5034, "-20"), sandbox::Open_Reply("abc")},
      {"alice", "/docs/missing", Error(5034, "-2"), Error(5034, "-2")},
      {"alice", "/docs/../public", Error(5052, "abs path"), Error(5052, "abs path")},
      {"alice", "/nosuch", Error(5052, "abs path"), Error(5052, "abs path")},
      {"alice", "/", Error(5052, "abs path"), Error(5052, "abs path")},
      {"alice", "", Error(5052, "abs path"), Error(5052, "abs path")},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(std::string(tCase.pszUser) + " " + tCase.pszPath);
    const std::string strPath = sandbox::Url_Encode(tCase.pszPath);
    EXPECT_EQ(List(tCase.pszUser, "act=list&file_path=" + strPath).strBody, tCase.strExpected);
    EXPECT_EQ(List(tCase.pszUser, "act=open&encoding=UTF-8&file_path=" + strPath).strBody,
              tCase.strOpened);
  }
  // The action is named exactly, and needs a session.
  EXPECT_EQ(List("alice", "act=List").strBody, "{ \"success\": false, \"error_code\": 5302 }\n");
  EXPECT_EQ(List("", "act=list").strBody, "{ \"success\": false, \"error_code\": 5000 }\n");
  // Without a configuration there are no shares to list.
  ASSERT_EQ(unlink(sandbox::kSmbConfPath), 0);
  EXPECT_EQ(List("alice", "act=list").strBody, Error(5034, "-5"));
  EXPECT_EQ(List("alice", "act=list&file_path=/docs").strBody, Error(5052, "abs path"));
}

// A folder of 2000 links, each through a chain of 38 links whose targets
// are 4 KB of "d/../" steps: each link alone is within the kernel's limits
// (40 links, 4096 bytes a name), all of them together would be 150 million
// steps. The request's budget of steps ends the following of links: the
// list answers at once, the links it did not follow listed as links (no
// size, not writable), and what it lists first is right.
TEST_F(ListTest, LinksPastTheRequestsBudgetAreNotFollowed) {
  const std::string strChain = "/volume1/docs/chain";
  ASSERT_EQ(mkdir(strChain.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((strChain + "/d").c_str(), 0777), 0);
  sandbox::Write_File(strChain + "/end.txt", "end", 0644);
  constexpr int kChain = 38;
  std::string strSteps;
  while (strSteps.size() + 5 + 8 < 4095) strSteps += "d/../";
  for (int i = 1; i <= kChain; ++i) {
    const std::string strNext = i == kChain ? "end.txt" : "l" + std::to_string(i + 1);
    const std::string strTarget = strSteps + strNext;
    ASSERT_LT(strTarget.size(), 4096u);
    ASSERT_EQ(symlink(strTarget.c_str(), (strChain + "/l" + std::to_string(i)).c_str()), 0);
  }
  const std::string strDir = "/volume1/docs/many";
  ASSERT_EQ(mkdir(strDir.c_str(), 0777), 0);
  sandbox::Write_File(strDir + "/plain.txt", "plain", 0644);
  Set_Mtime(strDir + "/plain.txt");
  constexpr int kLinks = 2000;
  for (int i = 0; i < kLinks; ++i) {
    char szName[32];
    snprintf(szName, sizeof szName, "e%04d", i);
    ASSERT_EQ(symlink("../chain/l1", (strDir + "/" + szName).c_str()), 0);
  }
  // One link through the chain is opened as the kernel would open it; the
  // time this takes (a few of those walks) is the measure of the list's.
  const auto tOpened = std::chrono::steady_clock::now();
  EXPECT_EQ(List("alice", "act=open&encoding=UTF-8&file_path=/docs/many/e0000").strBody,
            sandbox::Open_Reply("end"));
  const double dOpen =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - tOpened).count();

  Request oRequest;
  oRequest.strUser = "alice";
  oRequest.strBody = "act=list&file_path=/docs/many";
  oRequest.iTimeoutSeconds = 20;
  const auto tStart = std::chrono::steady_clock::now();
  Reply oReply = sandbox::Run_Cgi(oRequest);
  const double dSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  ASSERT_FALSE(oReply.bTimedOut);
  EXPECT_EQ(oReply.iExitStatus, 0);
  printf("the list of %d links through chains took %.3f s, an open of one %.3f s\n", kLinks,
         dSeconds, dOpen);
  // Every entry listed is right: the links followed lead to end.txt.
  const std::string strLinked = Entry("", strChain + "/end.txt", false).substr(10);
  const std::string strBody = oReply.strBody;
  ASSERT_EQ(strBody.rfind("{\"success\":true,\"entries\":[", 0), 0u) << strBody.substr(0, 200);
  size_t nFollowed = 0, nNotFollowed = 0;
  for (size_t iAt = strBody.find("{\"name\":\"e"); iAt != std::string::npos;
       iAt = strBody.find("{\"name\":\"e", iAt + 1)) {
    static const char kLink[] = ",\"type\":\"link\",\"size\":0,\"mtime\":";
    if (strBody.compare(iAt + 15, sizeof kLink - 1, kLink) == 0) {
      ++nNotFollowed;
      const size_t iEnd = strBody.find('}', iAt);
      EXPECT_EQ(strBody.compare(iEnd - 17, 17, ",\"writable\":false"), 0)
          << strBody.substr(iAt, 120);
      continue;
    }
    ++nFollowed;
    EXPECT_EQ(strBody.compare(iAt + 15, strLinked.size(), strLinked), 0)
        << strBody.substr(iAt, 120);
  }
  EXPECT_GE(nFollowed, 1u);
  EXPECT_GE(nNotFollowed, 1u);
  EXPECT_EQ(nFollowed + nNotFollowed, static_cast<size_t>(kLinks));
  EXPECT_NE(strBody.find(Entry("plain.txt", strDir + "/plain.txt", false)), std::string::npos);
  // The listing costs what the open of one of its links costs, give or
  // take: not what 2000 of them would.
  EXPECT_LT(dSeconds, 5 * dOpen + 0.2);
}

// The limit counts folders and files together. The folder's name sorts after those of the files,
// so its first place shows that folders lead whatever they are called.
TEST_F(ListTest, AtMostTenThousandEntriesFoldersFirst) {
  const std::string strDir = "/volume1/docs/many";
  ASSERT_EQ(mkdir(strDir.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((strDir + "/zz-folder").c_str(), 0777), 0);
  ASSERT_EQ(chmod((strDir + "/zz-folder").c_str(), 0777), 0);
  Set_Mtime(strDir + "/zz-folder");
  // 9999 files and one folder fill the listing exactly.
  std::vector<std::string> vecNames;
  for (int i = 0; i < 9999; ++i) {
    char szName[32];
    // Zero padding makes byte order equal to number order: f00000.txt to f09998.txt are created
    // already sorted, so vecNames needs no sort.
    snprintf(szName, sizeof szName, "f%05d.txt", i);
    vecNames.push_back(szName);
    const int fd = open((strDir + "/" + szName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    Set_Mtime(strDir + "/" + szName);
  }
  std::vector<std::string> vecExpected = {Entry("zz-folder", strDir + "/zz-folder", true)};
  for (const std::string &strName : vecNames) {
    vecExpected.push_back(Entry(strName, strDir + "/" + strName, false));
  }
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a failure, and each
  // holds 10000 entries of about 80 bytes.
  EXPECT_TRUE(List("alice", "act=list&file_path=/docs/many").strBody == Entries(vecExpected));

  // One more, sorting first among the files: the last file drops out.
  sandbox::Write_File(strDir + "/a-first.txt", "", 0644);
  Set_Mtime(strDir + "/a-first.txt");
  // Position 0 is the folder, so the new file goes to 1, ahead of f00000.txt.
  vecExpected.insert(vecExpected.begin() + 1, Entry("a-first.txt", strDir + "/a-first.txt", false));
  // f09998.txt drops out and 10000 entries remain of 10001, hence the "truncated" flag. The file
  // created last is kept, so sorting has to come before the cut.
  vecExpected.pop_back();
  const std::string strBody = List("alice", "act=list&file_path=/docs/many").strBody;
  EXPECT_TRUE(strBody == Entries(vecExpected, true))
      << strBody.substr(0, 300) << " ... " << strBody.substr(strBody.size() - 300);
}

}  // namespace

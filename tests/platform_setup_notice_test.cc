// The lines the program writes for the administrator: one per set-up fault,
// on standard error, whatever the number of times the fault is met.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/cgi.h"
#include "platform/file.h"
#include "platform/share.h"

namespace {

// Runs fnCase in a child with TEXT_EDITOR_SMB_CONF set to pszSmbConf and
// returns what it wrote on standard error.
std::string Stderr_Of(const char *pszSmbConf, const std::function<void()> &fnCase) {
  int afdErr[2];
  EXPECT_EQ(pipe(afdErr), 0);
  fflush(nullptr);
  pid_t idChild = fork();
  if (idChild == 0) {
    clearenv();
    setenv("TEXT_EDITOR_SMB_CONF", pszSmbConf, 1);
    dup2(afdErr[1], STDERR_FILENO);
    close(afdErr[0]);
    fnCase();
    _exit(0);
  }
  close(afdErr[1]);
  std::string strErr;
  char szChunk[4096];
  ssize_t nRead = 0;
  while ((nRead = read(afdErr[0], szChunk, sizeof szChunk)) > 0) {
    strErr.append(szChunk, static_cast<size_t>(nRead));
  }
  close(afdErr[0]);
  int iStatus = 0;
  EXPECT_EQ(waitpid(idChild, &iStatus, 0), idChild);
  EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
  return strErr;
}

size_t Lines(const std::string &strText) {
  size_t nLines = 0;
  for (char c : strText) nLines += c == '\n';
  return nLines;
}

TEST(SetupNoticeTest, MissingSmbConfIsNamedOnce) {
  std::string strErr = Stderr_Of("/nonexistent/smb.conf", [] {
    char szAbsPath[4096];
    for (int i = 0; i < 3; ++i) {
      if (Kestrix_Virtual_Path_To_Absolute_Path(0, "/docs/a.txt", sizeof szAbsPath, szAbsPath,
                                                nullptr) >= 0) {
        _exit(1);
      }
    }
  });
  EXPECT_EQ(Lines(strErr), 1u) << strErr;
  EXPECT_NE(strErr.find("/nonexistent/smb.conf (No such file or directory)"), std::string::npos)
      << strErr;
  EXPECT_NE(strErr.find("TEXT_EDITOR_SMB_CONF"), std::string::npos) << strErr;
}

TEST(SetupNoticeTest, VolumeWithoutTemporaryFolderIsNamedOnce) {
  // No machine has this many volumes.
  std::string strErr = Stderr_Of("/nonexistent/smb.conf", [] {
    for (int i = 0; i < 3; ++i) {
      if (Get_Volume_Id("/volume987654/docs/a.txt") != 987654) _exit(1);
    }
  });
  EXPECT_EQ(Lines(strErr), 1u) << strErr;
  EXPECT_NE(strErr.find("/volume987654/.@tmp is missing"), std::string::npos) << strErr;
  EXPECT_NE(strErr.find("mkdir -m 1777 /volume987654/.@tmp"), std::string::npos) << strErr;

  // A path that is no volume's says nothing.
  EXPECT_EQ(Stderr_Of("/nonexistent/smb.conf", [] { Get_Volume_Id("/tmp/a.txt"); }), "");
}

TEST(SetupNoticeTest, ProgramNotStartedAsRootIsNamed) {
  std::string strErr = Stderr_Of("/nonexistent/smb.conf", [] {
    // As the web server's own account would start it.
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(1);
    setenv("REQUEST_METHOD", "GET", 1);
    Kestrix_Cgi_Init(1, 0);
  });
  EXPECT_EQ(Lines(strErr), 1u) << strErr;
  const std::string strUid = std::to_string(geteuid() == 0 ? 65534 : geteuid());
  EXPECT_NE(strErr.find("not running as root (uid " + strUid + ")"), std::string::npos) << strErr;

  // As root: nothing.
  if (geteuid() == 0) {
    EXPECT_EQ(Stderr_Of("/nonexistent/smb.conf",
                        [] {
                          setenv("REQUEST_METHOD", "GET", 1);
                          Kestrix_Cgi_Init(1, 0);
                        }),
              "");
  }
}

}  // namespace

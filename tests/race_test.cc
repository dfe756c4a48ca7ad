// Races that a share user runs against the program: an attacker process,
// with bob's identity, swaps names in the share while the program opens and
// saves through them. Whatever the timing, no file outside the share bob
// uses changes (mode, ACL, owner, bytes), no barred file's bytes reach a
// reply, and no request hangs.
//
// TEXT_EDITOR_RACE_ROUNDS sets how many requests each case runs at least
// (default 60; make fuzz runs many more). A case goes on past them until
// the race it needs has happened (a request that met the swapped name, and
// one that went through), at most five times as many, and says how many it
// took: a case whose race never came fails as a miss of the harness.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/sandbox.h"

#ifndef FAULT_SHIM
#error "FAULT_SHIM must name the fault-injection library"
#endif

namespace {

using sandbox::Base64;
using sandbox::Error;
using sandbox::kBob;
using sandbox::Reply;
using sandbox::Request;

int Rounds() {
  const char *pszRounds = getenv("TEXT_EDITOR_RACE_ROUNDS");
  int nRounds = pszRounds != nullptr ? atoi(pszRounds) : 0;
  return nRounds > 0 ? nRounds : 60;
}

// Whether a case goes on after round i: its rounds, then on until bRaced,
// at most five times as many.
bool Go_On(int i, bool bRaced) { return i < Rounds() || (!bRaced && i < 5 * Rounds()); }

// The monotonic clock in nanoseconds, the same in the attacker's process.
long long Now_Ns() {
  struct timespec tNow;
  clock_gettime(CLOCK_MONOTONIC, &tNow);
  return static_cast<long long>(tNow.tv_sec) * 1000000000LL + tNow.tv_nsec;
}

// What a file is: type, mode, owner, access ACL and bytes.
std::string Describe(const std::string &strPath) {
  struct stat tStat;
  if (lstat(strPath.c_str(), &tStat) != 0) return "missing";
  char szMeta[64];
  snprintf(szMeta, sizeof szMeta, "%o %u:%u ", static_cast<unsigned>(tStat.st_mode),
           static_cast<unsigned>(tStat.st_uid), static_cast<unsigned>(tStat.st_gid));
  std::string strDesc = szMeta;
  acl_t tAcl = acl_get_file(strPath.c_str(), ACL_TYPE_ACCESS);
  if (tAcl != nullptr) {
    char *pszText = acl_to_any_text(tAcl, nullptr, ',', 0);
    if (pszText != nullptr) strDesc += pszText;
    acl_free(pszText);
    acl_free(tAcl);
  }
  if (S_ISREG(tStat.st_mode)) strDesc += " " + sandbox::Read_File(strPath);
  return strDesc;
}

// Every entry below a directory, described.
std::map<std::string, std::string> Tree(const std::string &strDir) {
  std::map<std::string, std::string> mapTree;
  mapTree[strDir] = Describe(strDir);
  std::string strList = sandbox::List_Dir(strDir);
  size_t i = 0;
  while (i < strList.size()) {
    size_t iEnd = strList.find(' ', i);
    if (iEnd == std::string::npos) iEnd = strList.size();
    std::string strPath = strDir + "/" + strList.substr(i, iEnd - i);
    struct stat tStat;
    if (lstat(strPath.c_str(), &tStat) == 0 && S_ISDIR(tStat.st_mode)) {
      for (const auto &tEntry : Tree(strPath)) mapTree.insert(tEntry);
    } else {
      mapTree[strPath] = Describe(strPath);
    }
    i = iEnd + 1;
  }
  return mapTree;
}

// A process with bob's identity that runs fnLoop until it is killed.
class Attacker {
 public:
  explicit Attacker(const std::function<void()> &fnLoop) {
    m_idChild = fork();
    if (m_idChild == 0) {
      const gid_t aGroups[] = {kBob.idGroup, sandbox::kEditorsGid};
      if (setgroups(2, aGroups) != 0 || setgid(kBob.idGroup) != 0 || setuid(kBob.idUser) != 0) {
        _exit(100);
      }
      fnLoop();
      _exit(0);
    }
  }
  ~Attacker() {
    if (m_idChild > 0) {
      kill(m_idChild, SIGKILL);
      waitpid(m_idChild, nullptr, 0);
    }
  }
  Attacker(const Attacker &) = delete;
  Attacker &operator=(const Attacker &) = delete;
  bool Started() const { return m_idChild > 0; }

 private:
  pid_t m_idChild = -1;
};

// Swaps two names for ever (both always exist, so each swap is atomic),
// holding each state for a random few microseconds.
void Exchange_Forever(const char *pszA, const char *pszB) {
  unsigned int iSeed = static_cast<unsigned int>(getpid());
  while (true) {
    renameat2(AT_FDCWD, pszA, AT_FDCWD, pszB, RENAME_EXCHANGE);
    usleep(static_cast<useconds_t>(rand_r(&iSeed) % 300));
  }
}

Request Bob(const std::string &strBody) {
  Request oRequest;
  oRequest.strBody = strBody;
  oRequest.strUser = kBob.pszName;
  oRequest.iTimeoutSeconds = 5;
  return oRequest;
}

std::string Save_Body(const std::string &strVirtual, const std::string &strText,
                      const char *pszKeep = "0", const char *pszForce = "1") {
  return sandbox::Form({{"act", "save"},
                        {"file_path", strVirtual},
                        {"encoding", "UTF-8"},
                        {"content", Base64(strText)},
                        {"force_save", pszForce},
                        {"keep_permission", pszKeep}});
}

std::string Open_Body(const std::string &strVirtual) {
  return sandbox::Form({{"act", "open"}, {"file_path", strVirtual}, {"encoding", "UTF-8"}});
}

void Set_Default_Acl(const std::string &strDir, const std::string &strText) {
  acl_t tAcl = acl_from_text(strText.c_str());
  ASSERT_NE(tAcl, nullptr) << strText;
  ASSERT_EQ(acl_set_file(strDir.c_str(), ACL_TYPE_DEFAULT, tAcl), 0) << strerror(errno);
  acl_free(tAcl);
}

class RaceTest : public testing::Test {
 protected:
  void SetUp() override {
    sandbox::Reset();
    umask(022);
  }
};

// The moment bob's save lands in his folder, the folder is swapped for a
// link to a folder of root's files: the share's permissions (or, on a share
// that inherits ACLs, bob's own default ACL) must never reach root's file
// of the same name.
TEST_F(RaceTest, FixUpAfterTheRenameNeverReachesAFileOutsideTheShare) {
  struct Case {
    const char *pszWhat;
    const char *pszShareDir;  // bob's folder's parent, on disk
    const char *pszVirtual;   // the file bob saves
    const char *pszSecretDir;
  } aCases[] = {
      {"share mode", "/volume1/docs", "/docs/bobd/shadow", "/volume1/secret"},
      {"default ACL", "/volume2/acl", "/acl/bobd/shadow", "/volume2/secret"},
  };
  // A long default ACL on bob's folder: the fix-up takes longer over it.
  std::string strAcl = "u::rwx,g::rwx,o::r-x,m::rwx";
  for (int i = 0; i < 200; ++i) strAcl += ",u:" + std::to_string(20000 + i) + ":rwx";
  strAcl += ",u:" + std::to_string(kBob.idUser) + ":rwx";

  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    const std::string strDir = std::string(tCase.pszShareDir) + "/bobd";
    const std::string strLink = std::string(tCase.pszShareDir) + "/bobd.link";
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    ASSERT_EQ(chown(strDir.c_str(), kBob.idUser, kBob.idGroup), 0);
    Set_Default_Acl(strDir, strAcl);
    ASSERT_EQ(mkdir(tCase.pszSecretDir, 0700), 0);
    const std::string strSecret = std::string(tCase.pszSecretDir) + "/shadow";
    sandbox::Write_File(strSecret, "root:secret\n", 0600);
    ASSERT_EQ(symlink(tCase.pszSecretDir, strLink.c_str()), 0);
    ASSERT_EQ(lchown(strLink.c_str(), kBob.idUser, kBob.idGroup), 0);
    const auto mapBefore = Tree(tCase.pszSecretDir);

    // Woken by the rename into his folder, bob swaps the folder for the
    // link, gives the fix-up a moment, and swaps back; he tells when each
    // swap was made.
    int afdSwaps[2];
    ASSERT_EQ(pipe(afdSwaps), 0);
    int afdReady[2];
    ASSERT_EQ(pipe(afdReady), 0);
    Attacker oAttacker([&] {
      int fdNotify = inotify_init1(IN_CLOEXEC);
      if (fdNotify < 0 || inotify_add_watch(fdNotify, strDir.c_str(), IN_MOVED_TO) < 0) _exit(101);
      (void)!write(afdReady[1], "r", 1);
      char aEvents[4096];
      while (read(fdNotify, aEvents, sizeof aEvents) > 0) {
        renameat2(AT_FDCWD, strDir.c_str(), AT_FDCWD, strLink.c_str(), RENAME_EXCHANGE);
        const long long nsSwapped = Now_Ns();
        usleep(3000);
        renameat2(AT_FDCWD, strDir.c_str(), AT_FDCWD, strLink.c_str(), RENAME_EXCHANGE);
        (void)!write(afdSwaps[1], &nsSwapped, sizeof nsSwapped);
      }
    });
    ASSERT_TRUE(oAttacker.Started());
    close(afdSwaps[1]);
    close(afdReady[1]);
    char cReady = 0;
    ASSERT_EQ(read(afdReady[0], &cReady, 1), 1) << "bob's watch did not start";
    close(afdReady[0]);

    // The race it needs: a swap made while the save that caused it still
    // ran (its fix-up, or what follows).
    int nSaved = 0, nRaced = 0, nRounds = 0;
    for (int i = 0; Go_On(i, nSaved > 0 && nRaced > 0); ++i, ++nRounds) {
      const long long nsStart = Now_Ns();
      Reply oReply = sandbox::Run_Cgi(Bob(Save_Body(tCase.pszVirtual, "bob's text\n")));
      const long long nsEnd = Now_Ns();
      ASSERT_FALSE(oReply.bTimedOut);
      if (oReply.strBody == sandbox::kSuccess) ++nSaved;
      // bob's report of this save's swap comes 3 ms after it; one that
      // comes later is read with the next save's and counts for none.
      pollfd tPoll = {afdSwaps[0], POLLIN, 0};
      if (oReply.strBody == sandbox::kSuccess) poll(&tPoll, 1, 200);
      long long nsSwapped = 0;
      while (poll(&tPoll, 1, 0) == 1 &&
             read(afdSwaps[0], &nsSwapped, sizeof nsSwapped) == sizeof nsSwapped) {
        if (nsSwapped >= nsStart && nsSwapped < nsEnd) ++nRaced;
      }
      if (Tree(tCase.pszSecretDir) != mapBefore) {
        ADD_FAILURE() << "root's file changed by request " << i << ": " << Describe(strSecret);
        break;
      }
    }
    close(afdSwaps[0]);
    printf("%s: %d saves, %d of them succeeded, %d swapped while the save still ran\n",
           tCase.pszWhat, nRounds, nSaved, nRaced);
    // The attack ran against saves that worked, and caught some of them.
    EXPECT_GT(nSaved, 0);
    EXPECT_GT(nRaced, 0) << "no swap came before its save ended (a miss of the harness)";
  }
}

// A folder (or a file) of the share that bob may use is swapped, again and
// again, with a link into a share that bars him: no open reads the barred
// share's file, no save writes into that share.
TEST_F(RaceTest, FlippedPathComponentNeverLeadsIntoABarredShare) {
  const std::string strSecret = "LOCKED SHARE'S TEXT\n";
  const std::string strOwn = "bob's own text\n";
  struct Case {
    const char *pszWhat;
    const char *pszFlip;    // the name bob swaps, on disk
    const char *pszTarget;  // what the link in its place names
    bool bDir;              // the name is bob's folder (else bob's file)
    const char *pszVirtual;
    const char *pszAct;  // "open", "keep" (save in place) or "new" (save a new file)
  } aCases[] = {
      {"open through a folder", "/volume1/docs/flip", "/volume1/locked", true, "/docs/flip/a.txt",
       "open"},
      {"open through a relative link", "/volume1/docs/flip", "../locked", true, "/docs/flip/a.txt",
       "open"},
      {"open of a file", "/volume1/docs/f.txt", "/volume1/locked/a.txt", false, "/docs/f.txt",
       "open"},
      {"save in place through a folder", "/volume1/docs/flip", "/volume1/locked", true,
       "/docs/flip/a.txt", "keep"},
      {"save of a new file through a folder", "/volume1/docs/flip", "/volume1/locked", true,
       "/docs/flip/new.txt", "new"},
      {"save in place of a file", "/volume1/docs/f.txt", "/volume1/locked/a.txt", false,
       "/docs/f.txt", "keep"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    // The barred share's file is one that bob's uid could read and write.
    sandbox::Write_File("/volume1/locked/a.txt", strSecret, 0666);
    const std::string strAlt = std::string(tCase.pszFlip) + ".alt";
    if (tCase.bDir) {
      ASSERT_EQ(mkdir(tCase.pszFlip, 0777), 0);
      ASSERT_EQ(chmod(tCase.pszFlip, 0777), 0);
      sandbox::Write_File(std::string(tCase.pszFlip) + "/a.txt", strOwn, 0666, kBob.idUser,
                          kBob.idGroup);
    } else {
      sandbox::Write_File(tCase.pszFlip, strOwn, 0666, kBob.idUser, kBob.idGroup);
    }
    ASSERT_EQ(symlink(tCase.pszTarget, strAlt.c_str()), 0);
    const auto mapBefore = Tree("/volume1/locked");

    Attacker oAttacker([&] { Exchange_Forever(tCase.pszFlip, strAlt.c_str()); });
    ASSERT_TRUE(oAttacker.Started());

    const std::string strAct = tCase.pszAct;
    // The race it needs: requests that met the link (refused) and requests
    // that went through (a slow build under load can lose the first rounds
    // to the flips).
    int nDone = 0, nRefused = 0, nRounds = 0;
    for (int i = 0; Go_On(i, nDone > 0 && nRefused > 0); ++i, ++nRounds) {
      // A new file gets a new name each time, so that each save makes one.
      const std::string strVirtual =
          strAct == "new" ? tCase.pszVirtual + std::to_string(i) : tCase.pszVirtual;
      const std::string strBody = strAct == "open" ? Open_Body(strVirtual)
                                  : strAct == "keep"
                                      ? Save_Body(strVirtual, "bob was here\n", "1")
                                      : Save_Body(strVirtual, "bob was here\n", "0", "0");
      Reply oReply = sandbox::Run_Cgi(Bob(strBody));
      ASSERT_FALSE(oReply.bTimedOut);
      if (oReply.strBody.find(Base64(strSecret).substr(0, 16)) != std::string::npos) {
        ADD_FAILURE() << "request " << i << " read the barred share's file";
        break;
      }
      if (oReply.strBody.rfind("{\"success\":true", 0) == 0 ||
          oReply.strBody == sandbox::kSuccess) {
        ++nDone;
      } else {
        ++nRefused;
      }
      if (Tree("/volume1/locked") != mapBefore) {
        ADD_FAILURE() << "the barred share changed by request " << i;
        break;
      }
    }
    printf("%s: %d requests, %d went through, %d refused\n", tCase.pszWhat, nRounds, nDone,
           nRefused);
    EXPECT_GT(nDone, 0) << "no request went through (a miss of the harness)";
    EXPECT_GT(nRefused, 0) << "no request met the link (a miss of the harness)";
  }
}

// bob's file is swapped with a named pipe while he saves it in place: every
// request ends, none blocks on the pipe.
TEST_F(RaceTest, FileSwappedForAPipeNeverBlocksAnInPlaceSave) {
  const char kFile[] = "/volume1/docs/t.txt";
  const char kPipe[] = "/volume1/docs/t.txt.alt";
  sandbox::Write_File(kFile, "old\n", 0666, kBob.idUser, kBob.idGroup);
  ASSERT_EQ(mkfifo(kPipe, 0666), 0);
  ASSERT_EQ(lchown(kPipe, kBob.idUser, kBob.idGroup), 0);
  Attacker oAttacker([&] { Exchange_Forever(kFile, kPipe); });
  ASSERT_TRUE(oAttacker.Started());
  // The race it needs: saves that met the pipe, and saves of the file.
  // The open of the name waits a millisecond after the name was looked at,
  // so that many swaps land between the look and the open.
  int nSaved = 0, nPipe = 0, nRounds = 0;
  for (int i = 0; Go_On(i, nSaved > 0 && nPipe > 0); ++i, ++nRounds) {
    Request oRequest = Bob(Save_Body("/docs/t.txt", "new\n", "1"));
    oRequest.strPreload = sandbox::Preload_List(FAULT_SHIM);
    oRequest.mapExtraEnv = {{"FAULT_CALL", "openat"},
                            {"FAULT_PATH", kFile},
                            {"FAULT_MATCH", "exact"},
                            {"FAULT_DELAY_MS", "1"}};
    Reply oReply = sandbox::Run_Cgi(oRequest);
    ASSERT_FALSE(oReply.bTimedOut) << "request " << i << " blocked";
    if (oReply.strBody == sandbox::kSuccess) {
      ++nSaved;
    } else {
      EXPECT_EQ(oReply.strBody, Error(5025)) << "request " << i;
      ++nPipe;
    }
  }
  printf("%d saves: %d saved the file, %d met the pipe\n", nRounds, nSaved, nPipe);
  EXPECT_GT(nSaved, 0) << "no save went through (a miss of the harness)";
  EXPECT_GT(nPipe, 0) << "no save met the pipe (a miss of the harness)";
}

// A save across file systems, watched by bob: the temporary file in the
// shared uploads folder is never open to him, and the new target is never
// wider than owner-only before the share's permissions apply.
TEST_F(RaceTest, CrossDeviceSaveKeepsItsFilesOwnerOnlyUntilTheFixUp) {
  const std::string strTarget = std::string(sandbox::kOutsideDir) + "/n.txt";
  // bob records what he could open, and every mode of the target he saw.
  int afdPipe[2];
  ASSERT_EQ(pipe(afdPipe), 0);
  Attacker oAttacker([&] {
    close(afdPipe[0]);
    std::set<std::string> setSeen;
    while (true) {
      // Temporary files: in .@uploads, or beside the target.
      std::vector<std::string> vecTemps;
      for (const std::string strDir : {"/volume1/.@uploads", sandbox::kOutsideDir}) {
        std::string strList = sandbox::List_Dir(strDir);
        for (size_t i = 0; i < strList.size();) {
          size_t iEnd = std::min(strList.find(' ', i), strList.size());
          std::string strName = strList.substr(i, iEnd - i);
          if (strName.find("text_editor.") != std::string::npos) {
            vecTemps.push_back(strDir + "/" + strName);
          }
          i = iEnd + 1;
        }
      }
      for (const std::string &strPath : vecTemps) {
        struct stat tStat;
        if (lstat(strPath.c_str(), &tStat) == 0) {
          // One 't' for each temporary file seen.
          if (setSeen.insert(strPath).second) (void)!write(afdPipe[1], "t", 1);
          if ((tStat.st_mode & 0077) != 0) (void)!write(afdPipe[1], "M", 1);
        }
        int fd = open(strPath.c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) {
          (void)!write(afdPipe[1], "O", 1);
          close(fd);
        }
      }
      struct stat tStat;
      if (lstat(strTarget.c_str(), &tStat) == 0 && (tStat.st_mode & 07777) != 0600 &&
          (tStat.st_mode & 07777) != 0744) {
        (void)!write(afdPipe[1], "W", 1);
      }
    }
  });
  ASSERT_TRUE(oAttacker.Started());
  close(afdPipe[1]);
  fcntl(afdPipe[0], F_SETFL, O_NONBLOCK);

  // The race it needs: bob saw the temporary files of saves.
  std::string strSeen;
  int nRounds = 0;
  auto Temps_Seen = [&] { return std::count(strSeen.begin(), strSeen.end(), 't'); };
  for (int i = 0; Go_On(i, Temps_Seen() > 0); ++i, ++nRounds) {
    Request oRequest = Bob(Save_Body("/outside/n.txt", std::string(256 * 1024, 'a'), "0", "0"));
    oRequest.strUser = "alice";
    // Every other save holds its temporary file 10 ms before the rename,
    // the others their new target 10 ms before its fix-up: bob, who shares
    // the machine with the program, sees each moment also when it is loaded.
    oRequest.strPreload = sandbox::Preload_List(FAULT_SHIM);
    if (i % 2 == 0) {
      oRequest.mapExtraEnv = {
          {"FAULT_CALL", "rename"},
          {"FAULT_PATH", strTarget.substr(0, strTarget.rfind('/')) + "/.text_editor."},
          {"FAULT_DELAY_MS", "10"}};
    } else {
      oRequest.mapExtraEnv = {{"FAULT_CALL", "fchmod"},
                              {"FAULT_PATH", strTarget},
                              {"FAULT_MATCH", "exact"},
                              {"FAULT_DELAY_MS", "10"}};
    }
    Reply oReply = sandbox::Run_Cgi(oRequest);
    ASSERT_EQ(oReply.strBody, sandbox::kSuccess);
    // The new target has the share's mode: (0777 & 0744) | 0.
    struct stat tStat;
    ASSERT_EQ(lstat(strTarget.c_str(), &tStat), 0);
    ASSERT_EQ(tStat.st_mode & 07777, 0744u) << "request " << i;
    ASSERT_EQ(unlink(strTarget.c_str()), 0);
    char aBuffer[256];
    ssize_t nRead = 0;
    while ((nRead = read(afdPipe[0], aBuffer, sizeof aBuffer)) > 0) strSeen.append(aBuffer, nRead);
  }
  close(afdPipe[0]);
  printf("%d saves: bob saw %ld temporary files\n", nRounds, static_cast<long>(Temps_Seen()));
  EXPECT_EQ(strSeen.find('O'), std::string::npos) << "bob opened alice's temporary file";
  EXPECT_EQ(strSeen.find('M'), std::string::npos) << "a temporary file open to others";
  EXPECT_EQ(strSeen.find('W'), std::string::npos) << "the target was wider than 0600";
  EXPECT_GT(Temps_Seen(), 0) << "bob never saw a temporary file (a miss of the harness)";
}

// While alice saves a new file into a share on another file system than the
// volumes, bob puts his own file under the name the moment her temporary
// file appears: her text must never be written into his file. A save
// without a version replaces the name, as a rename does; one with
// version= (no file expected) is answered 5409.
TEST_F(RaceTest, NameThatAppearsDuringASaveOnAnotherFileSystemIsNeverWrittenInto) {
  const std::string strTarget = std::string(sandbox::kOutsideDir) + "/r.txt";
  const std::string strBobs = std::string(sandbox::kOutsideDir) + "/bobs.txt";
  const std::string strBobsText = "bob's own\n";
  const std::string strText(1 << 20, 'a');
  for (int iRound = 0; iRound < 10; ++iRound) {
    const bool bVersioned = iRound % 2 == 1;
    SCOPED_TRACE(std::string("round ") + std::to_string(iRound) +
                 (bVersioned ? ", version=" : ", no version"));
    sandbox::Reset();
    sandbox::Write_File(strBobs, strBobsText, 0666, kBob.idUser, kBob.idGroup);
    // The test's own view of bob's file, whatever its name becomes.
    int fdBobs = open(strBobs.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fdBobs, 0);
    int afdReady[2];
    ASSERT_EQ(pipe(afdReady), 0);
    {
      Attacker oAttacker([&] {
        int fdNotify = inotify_init1(IN_CLOEXEC);
        if (inotify_add_watch(fdNotify, "/volume1/.@uploads", IN_CREATE) < 0 ||
            inotify_add_watch(fdNotify, sandbox::kOutsideDir, IN_CREATE) < 0) {
          _exit(101);
        }
        (void)!write(afdReady[1], "r", 1);
        alignas(struct inotify_event) char aEvents[4096];
        while (true) {
          ssize_t cbRead = read(fdNotify, aEvents, sizeof aEvents);
          for (char *p = aEvents; cbRead > 0 && p < aEvents + cbRead;) {
            auto *ptEvent = reinterpret_cast<struct inotify_event *>(p);
            if (ptEvent->len > 0 && strstr(ptEvent->name, "text_editor.") != nullptr) {
              rename(strBobs.c_str(), strTarget.c_str());
            }
            p += sizeof(struct inotify_event) + ptEvent->len;
          }
        }
      });
      ASSERT_TRUE(oAttacker.Started());
      char cReady = 0;
      ASSERT_EQ(read(afdReady[0], &cReady, 1), 1);
      std::vector<std::pair<std::string, std::string>> vParams = {{"act", "save"},
                                                                  {"file_path", "/outside/r.txt"},
                                                                  {"encoding", "UTF-8"},
                                                                  {"content", Base64(strText)},
                                                                  {"force_save", "1"}};
      if (bVersioned) vParams.emplace_back("version", "");
      Request oRequest;
      // The rename into the folder waits until bob has moved his file, so
      // that his name is always there first.
      oRequest.strPreload = sandbox::Preload_List(FAULT_SHIM);
      oRequest.mapExtraEnv = {{"FAULT_CALL", "rename"},
                              {"FAULT_PATH", strTarget},
                              {"FAULT_MATCH", "exact"},
                              {"FAULT_WAIT_GONE", strBobs}};
      for (const auto &[strName, strValue] : vParams) {
        oRequest.strBody +=
            (oRequest.strBody.empty() ? "" : "&") + strName + "=" + sandbox::Url_Encode(strValue);
      }
      Reply oReply = sandbox::Run_Cgi(oRequest);
      ASSERT_FALSE(sandbox::Exists(strBobs)) << "bob never moved his file (a miss of the harness)";
      if (bVersioned) {
        EXPECT_NE(oReply.strBody.find("\"error_code\": 5409"), std::string::npos) << oReply.strBody;
        EXPECT_TRUE(sandbox::Read_File(strTarget) == strBobsText) << "bob's file was replaced";
      } else {
        EXPECT_EQ(oReply.strBody, sandbox::kSuccess);
        EXPECT_TRUE(sandbox::Read_File(strTarget) == strText) << "alice's file is not in place";
      }
    }
    close(afdReady[0]);
    close(afdReady[1]);
    char szBobs[64] = {0};
    ssize_t cbBobs = pread(fdBobs, szBobs, sizeof szBobs - 1, 0);
    close(fdBobs);
    EXPECT_EQ(std::string(szBobs, static_cast<size_t>(std::max<ssize_t>(cbBobs, 0))), strBobsText)
        << "alice's text was written into bob's file";
    EXPECT_EQ(sandbox::List_Dir("/volume1/.@uploads"), "");
  }
}

// On a share outside the volumes the temporary file lies beside the target,
// in a folder bob may write to: he gives its name to a file of his own
// before alice's rename. Her save must not answer success for his text.
TEST_F(RaceTest, TemporaryFileSwappedBesideTheTargetIsNoSuccess) {
  const std::string strTarget = std::string(sandbox::kOutsideDir) + "/t.txt";
  const std::string strBobs = std::string(sandbox::kOutsideDir) + "/bobs.txt";
  for (int iRound = 0; iRound < 5; ++iRound) {
    SCOPED_TRACE("round " + std::to_string(iRound));
    sandbox::Reset();
    // carol's file, which alice may write.
    sandbox::Write_File(strTarget, "carol's text\n", 0666, sandbox::kCarol.idUser,
                        sandbox::kCarol.idGroup);
    sandbox::Write_File(strBobs, "bob's text\n", 0666, kBob.idUser, kBob.idGroup);
    int afdReady[2];
    ASSERT_EQ(pipe(afdReady), 0);
    Reply oReply;
    {
      Attacker oAttacker([&] {
        int fdNotify = inotify_init1(IN_CLOEXEC);
        if (inotify_add_watch(fdNotify, sandbox::kOutsideDir, IN_CREATE) < 0) _exit(101);
        (void)!write(afdReady[1], "r", 1);
        alignas(struct inotify_event) char aEvents[4096];
        while (true) {
          ssize_t cbRead = read(fdNotify, aEvents, sizeof aEvents);
          for (char *p = aEvents; cbRead > 0 && p < aEvents + cbRead;) {
            auto *ptEvent = reinterpret_cast<struct inotify_event *>(p);
            if (ptEvent->len > 0 && strncmp(ptEvent->name, ".text_editor.", 13) == 0) {
              std::string strTemp = std::string(sandbox::kOutsideDir) + "/" + ptEvent->name;
              rename(strBobs.c_str(), strTemp.c_str());
            }
            p += sizeof(struct inotify_event) + ptEvent->len;
          }
        }
      });
      ASSERT_TRUE(oAttacker.Started());
      char cReady = 0;
      ASSERT_EQ(read(afdReady[0], &cReady, 1), 1);
      Request oRequest;
      oRequest.strBody = Save_Body("/outside/t.txt", "alice's text\n");
      // The rename waits until bob has moved his file, so that he is
      // always first.
      oRequest.strPreload = sandbox::Preload_List(FAULT_SHIM);
      oRequest.mapExtraEnv = {{"FAULT_CALL", "rename"},
                              {"FAULT_PATH", strTarget},
                              {"FAULT_MATCH", "exact"},
                              {"FAULT_WAIT_GONE", strBobs}};
      oReply = sandbox::Run_Cgi(oRequest);
    }
    ASSERT_FALSE(sandbox::Exists(strBobs)) << "bob never moved his file (a miss of the harness)";
    close(afdReady[0]);
    close(afdReady[1]);
    // Bob was first: his file took the target's name, and the save says it
    // failed.
    EXPECT_EQ(sandbox::Read_File(strTarget), "bob's text\n");
    EXPECT_EQ(oReply.strBody, Error(5034, "-161"));
  }
}

}  // namespace

// Crash consistency of a save through a temporary file: the program is
// killed with SIGKILL at random moments while it saves a large file over an
// existing one, and after every kill the target must hold the whole old text
// or the whole new text, with leftover temporary files in the volume's .@tmp
// as the only trace.
//
// It does so for a target in a volume and for one on a file system of its
// own, outside the volumes. The kills come in three kinds, taken in turn:
//   - at any moment of the run;
//   - while the temporary file is being written (after it appears in .@tmp);
//   - right when the new file lands in the share (the rename).
// The file events a killed save made tell the step it was killed in: before
// its temporary file appeared, while it was written (the old text must be
// in place and the temporary file left), or after the rename (the new text).
//
// The delays come from the run: a warm-up save, the median of several whole
// saves, then each kind's delay span follows the runs toward a share of
// kills in the step it aims at (see Kill_Span). The kills are timed by a
// real-time thread where the system allows it, so that a loaded machine
// delays the saves, not the kills; a kill sent late anyway moves no span. By default it makes 300
// runs, or as many as fit in 30 seconds on a slow (sanitizer) build, and
// goes on, at most twice as long, until the kills have hit every step;
// TEXT_EDITOR_CRASH_KILLS sets an exact number instead.
//
// A second test has opens race saves of one file: an open must give one
// whole text, never the new file cut to the old one's length.
// TEXT_EDITOR_RACE_SECONDS sets how long it runs at least (default 3).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox.h"

#ifndef FAULT_SHIM
#error "FAULT_SHIM must name the fault-injection library"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

constexpr const char *kWorkDir = "/tmp/crash";

// Where a save goes: the target, the folder its temporary file appears in,
// and how that file is named.
struct Crash_Road {
  const char *pszVirtual;
  const char *pszTarget;
  const char *pszTargetDir;
  const char *pszTempDir;
  const char *pszTempPrefix;
};
// Through the volume's .@tmp, renamed into the share.
constexpr Crash_Road kRenameRoad = {"/docs/big.txt", "/volume1/docs/big.txt", "/volume1/docs",
                                    "/volume1/.@tmp", "text_editor."};
// A share on another file system than the volumes: the temporary file is
// made beside the target.
constexpr Crash_Road kOtherFileSystemRoad = {"/outside/big.txt", "/tmp/outside/big.txt",
                                             "/tmp/outside", "/tmp/outside", ".text_editor."};
constexpr size_t kTextBytes = 2u << 20;
// The target's mode: a save keeps it, and the file that replaces the target
// has it before it takes the name (the share's create mask would give 0744,
// a temporary file has 0600).
constexpr mode_t kTargetMode = 0640;

// A text of kTextBytes whose every line names its version, so that any mix of
// two versions, or a cut, differs from both.
std::string Version_Text(int iVersion) {
  std::string strText;
  strText.reserve(kTextBytes + 64);
  for (unsigned i = 0; strText.size() < kTextBytes; ++i) {
    char szLine[80];
    snprintf(szLine, sizeof szLine, "version %d, line %07u: the quick brown fox jumps\n", iVersion,
             i);
    strText += szLine;
  }
  strText.resize(kTextBytes);
  return strText;
}

// The target's name in its folder.
const char *Target_Name(const Crash_Road &tRoad) { return strrchr(tRoad.pszTarget, '/') + 1; }

enum class Kill_Kind { kAnyMoment, kWhileWriting, kAtRename };

const char *Kind_Name(Kill_Kind eKind) {
  switch (eKind) {
    case Kill_Kind::kAnyMoment:
      return "at any moment";
    case Kill_Kind::kWhileWriting:
      return "while writing";
    case Kill_Kind::kAtRename:
      return "at the rename";
  }
  return "?";
}

// The step of the save in which a run ended, told by the file events the
// save made before it ended.
enum class Save_Step { kBeforeTemp, kWriting, kAfterRename, kEnded, kCount };

const char *Step_Name(Save_Step eStep) {
  switch (eStep) {
    case Save_Step::kBeforeTemp:
      return "before the temporary file was made";
    case Save_Step::kWriting:
      return "while the temporary file was written, before the rename";
    case Save_Step::kAfterRename:
      return "after the rename, before the save ended";
    case Save_Step::kEnded:
      return "not killed: the save had ended";
    case Save_Step::kCount:
      break;
  }
  return "?";
}

// The thread that times the kills runs real-time while it is held, where
// the system lets it (as root): on a loaded machine a normal process may be
// kept waiting longer than a whole save, and its kill would come at the
// end, not at the moment drawn. The saves it starts run at normal priority
// (SCHED_RESET_ON_FORK).
class Real_Time_Scope {
 public:
  Real_Time_Scope() {
    m_iPolicy = sched_getscheduler(0);
    sched_getparam(0, &m_tParam);
    sched_param tParam{};
    tParam.sched_priority = 1;
    m_bOn = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &tParam) == 0;
  }
  ~Real_Time_Scope() {
    if (m_bOn) sched_setscheduler(0, m_iPolicy, &m_tParam);
  }
  Real_Time_Scope(const Real_Time_Scope &) = delete;
  Real_Time_Scope &operator=(const Real_Time_Scope &) = delete;
  bool On() const { return m_bOn; }

 private:
  int m_iPolicy = SCHED_OTHER;
  sched_param m_tParam{};
  bool m_bOn = false;
};

struct Run_Result {
  bool bKilled = false;    // ended by our SIGKILL
  int iExitStatus = -1;    // when it ended by itself
  bool bMadeTemp = false;  // the temporary file appeared
  bool bRenamed = false;   // a file was renamed onto the target's name
  bool bSawEvent = false;  // the event the kill waited for came
  long usDuration = 0;     // start to end
  long usFromEvent = 0;    // the awaited event (else the start) to the end
  long usLate = 0;         // how much later than drawn the kill was sent

  Save_Step Step() const {
    if (!bKilled) return Save_Step::kEnded;
    if (bRenamed) return Save_Step::kAfterRename;
    return bMadeTemp ? Save_Step::kWriting : Save_Step::kBeforeTemp;
  }
};

// Starts one save (the body file on standard input) and kills it as eKind
// says, usDelay after the moment that kind waits for; usDelay < 0 lets it run
// to its end.
Run_Result Run_Save(const Crash_Road &tRoad, const std::string &strBodyFile, size_t cbBody,
                    Kill_Kind eKind, long usDelay, bool bRealTime) {
  std::vector<std::string> vEnv = {
      "GATEWAY_INTERFACE=CGI/1.1",
      "REQUEST_METHOD=POST",
      "QUERY_STRING=",
      "CONTENT_TYPE=application/x-www-form-urlencoded",
      "CONTENT_LENGTH=" + std::to_string(cbBody),
      "REMOTE_USER=alice",
      "PATH=/usr/bin:/bin",
      std::string("TEXT_EDITOR_SMB_CONF=") + sandbox::kSmbConfPath,
  };
  // Sanitizer builds: memory errors are reported as usual, but the leak
  // check at exit is left to the other tests (it cannot stop a process that
  // has taken on another user's identity, and fails instead).
  std::string strAsan = "detect_leaks=0";
  if (const char *pszValue = getenv("ASAN_OPTIONS"))
    strAsan = std::string(pszValue) + ":" + strAsan;
  vEnv.push_back("ASAN_OPTIONS=" + strAsan);
  if (const char *pszValue = getenv("UBSAN_OPTIONS"))
    vEnv.push_back(std::string("UBSAN_OPTIONS=") + pszValue);

  // Watch before starting, so that no event is missed: the temporary file's
  // creation and the rename onto the target, whatever the kind (they tell
  // the step a kill hit).
  int fdNotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fdNotify < 0) ADD_FAILURE() << "inotify_init1: " << strerror(errno);
  if (inotify_add_watch(fdNotify, tRoad.pszTempDir, IN_CREATE) < 0) {
    ADD_FAILURE() << "inotify_add_watch " << tRoad.pszTempDir << ": " << strerror(errno);
  }
  if (inotify_add_watch(fdNotify, tRoad.pszTargetDir, IN_MOVED_TO | IN_MASK_ADD) < 0) {
    ADD_FAILURE() << "inotify_add_watch " << tRoad.pszTargetDir << ": " << strerror(errno);
  }
  const char *pszTargetName = Target_Name(tRoad);
  const size_t cbPrefix = strlen(tRoad.pszTempPrefix);

  std::string strOut = std::string(kWorkDir) + "/out";
  std::string strErr = std::string(kWorkDir) + "/err";
  Run_Result tResult;
  auto Read_Events = [&] {
    alignas(struct inotify_event) char aEvents[4096];
    ssize_t cbRead;
    while ((cbRead = read(fdNotify, aEvents, sizeof aEvents)) > 0) {
      for (char *p = aEvents; p < aEvents + cbRead;) {
        auto *ptEvent = reinterpret_cast<struct inotify_event *>(p);
        if (ptEvent->len > 0) {
          if ((ptEvent->mask & IN_CREATE) &&
              strncmp(ptEvent->name, tRoad.pszTempPrefix, cbPrefix) == 0) {
            tResult.bMadeTemp = true;
          }
          if ((ptEvent->mask & IN_MOVED_TO) && strcmp(ptEvent->name, pszTargetName) == 0) {
            tResult.bRenamed = true;
          }
        }
        p += sizeof(struct inotify_event) + ptEvent->len;
      }
    }
  };
  auto Awaited = [&] {
    return eKind == Kill_Kind::kWhileWriting ? tResult.bMadeTemp
           : eKind == Kill_Kind::kAtRename   ? tResult.bRenamed
                                             : true;
  };

  Clock::time_point tStart = Clock::now();
  // Allocated before the fork, as the sandbox's runner does.
  std::vector<char *> vEnvp;
  for (std::string &strEntry : vEnv) vEnvp.push_back(strEntry.data());
  vEnvp.push_back(nullptr);
  std::string strProgram = sandbox::Cgi_Path();
  char *apArgv[] = {strProgram.data(), nullptr};
  pid_t idChild = fork();
  if (idChild == 0) {
    int fdIn = open(strBodyFile.c_str(), O_RDONLY);
    int fdOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fdErr = open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fdIn < 0 || fdOut < 0 || fdErr < 0) _exit(126);
    dup2(fdIn, 0);
    dup2(fdOut, 1);
    dup2(fdErr, 2);
    setsid();
    execve(strProgram.c_str(), apArgv, vEnvp.data());
    _exit(127);
  }
  if (idChild < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(fdNotify);
    return tResult;
  }

  auto Child_Ended = [&](int iOptions, int &iStatus) {
    pid_t idDone;
    while ((idDone = waitpid(idChild, &iStatus, iOptions)) < 0 && errno == EINTR) {
    }
    return idDone == idChild;
  };
  int iStatus = 0;
  bool bEnded = false;
  Clock::time_point tFrom = tStart;
  if (eKind != Kill_Kind::kAnyMoment) {
    // Wait for the event (the child may end without it, for instance when it
    // fails early).
    while (!Awaited() && !bEnded) {
      pollfd tPoll = {fdNotify, POLLIN, 0};
      poll(&tPoll, 1, 1);
      Read_Events();
      if (!Awaited()) bEnded = Child_Ended(WNOHANG, iStatus);
      if (Clock::now() - tStart > std::chrono::seconds(30)) break;
    }
    tResult.bSawEvent = Awaited();
    tFrom = Clock::now();
  }
  if (!bEnded && usDelay >= 0) {
    Clock::time_point tKill = tFrom + Micros(usDelay);
    if (bRealTime) {
      // A real-time thread wakes when its timer expires.
      const auto nsKill =
          std::chrono::duration_cast<std::chrono::nanoseconds>(tKill.time_since_epoch()).count();
      timespec tWake = {static_cast<time_t>(nsKill / 1000000000),
                        static_cast<long>(nsKill % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tWake, nullptr) == EINTR) {
      }
    } else {
      // Spin for short delays: a sleep is far coarser than the write window.
      while (Clock::now() < tKill) {
        if (usDelay > 2000) usleep(200);
      }
    }
    tResult.usLate = std::chrono::duration_cast<Micros>(Clock::now() - tKill).count();
    kill(idChild, SIGKILL);
  }
  if (!bEnded) Child_Ended(0, iStatus);
  Clock::time_point tEnd = Clock::now();
  // Every event the save made is queued by now: the child is gone.
  Read_Events();
  close(fdNotify);
  tResult.usDuration = std::chrono::duration_cast<Micros>(tEnd - tStart).count();
  tResult.usFromEvent = std::chrono::duration_cast<Micros>(tEnd - tFrom).count();
  tResult.bKilled = WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL;
  tResult.iExitStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  return tResult;
}

std::string Body_File(const Crash_Road &tRoad, const std::string &strName,
                      const std::string &strText) {
  std::string strPath = std::string(kWorkDir) + "/" + strName;
  sandbox::Write_File(strPath, sandbox::Form({{"act", "save"},
                                              {"file_path", tRoad.pszVirtual},
                                              {"encoding", "UTF-8"},
                                              {"force_save", "1"},
                                              {"content", sandbox::Base64(strText)}}));
  return strPath;
}

// Where two texts first differ, for messages.
std::string Describe_Mismatch(const std::string &strActual, const std::string &strOld,
                              const std::string &strNew) {
  auto Common = [&](const std::string &strOther) {
    size_t cbCommon = std::mismatch(strActual.begin(),
                                    strActual.begin() + std::min(strActual.size(), strOther.size()),
                                    strOther.begin())
                          .first -
                      strActual.begin();
    return std::to_string(cbCommon);
  };
  return "target has " + std::to_string(strActual.size()) + " bytes; same as the old text for " +
         Common(strOld) + " bytes, as the new text for " + Common(strNew) + " bytes";
}

bool Is_Temp_Name(const std::string &strName, const char *pszPrefix) {
  return strName.size() == strlen(pszPrefix) + 6 && strName.rfind(pszPrefix, 0) == 0;
}

long Median(std::vector<long> vecValues) {
  std::sort(vecValues.begin(), vecValues.end());
  return vecValues[vecValues.size() / 2];
}

class CrashTest : public testing::Test {
 protected:
  void SetUp() override {
    sandbox::Reset();
    mkdir(kWorkDir, 0755);
  }
};

// The kill delay of one kind: drawn from 0 to its span times a scale that
// each run of the kind moves, so that about the target share of its runs
// ends in the step it aims at, whatever the machine's speed does meanwhile.
// A hit widens the span a little, a miss narrows it more: the share of hits
// settles where the two balance (log(1/fMiss) / (log(fHit) + log(1/fMiss))).
struct Kill_Span {
  long usBase;  // from the calibration
  double dHit, dMiss;
  double dScale = 1;
  long Span() const {
    return std::max(1L, static_cast<long>(static_cast<double>(usBase) * dScale));
  }
  void Adjust(bool bHit) { dScale = std::clamp(dScale * (bHit ? dHit : dMiss), 1.0 / 256, 256.0); }
};

// Kills saves of tRoad's target, and checks after each what is left.
void Kill_Saves(const Crash_Road &tRoad) {
  const char *pszTarget = tRoad.pszTarget;
  const char *pszTempDir = tRoad.pszTempDir;
  int nMaxRuns = 300;
  auto tBudget = std::chrono::seconds(30);
  bool bExact = false;
  if (const char *pszRuns = getenv("TEXT_EDITOR_CRASH_KILLS")) {
    nMaxRuns = atoi(pszRuns);
    tBudget = std::chrono::hours(24);
    bExact = true;
  }
  ASSERT_GT(nMaxRuns, 0);

  const std::string aText[2] = {Version_Text(0), Version_Text(1)};
  const std::string aBody[2] = {Body_File(tRoad, "body0", aText[0]),
                                Body_File(tRoad, "body1", aText[1])};
  size_t aBodySize[2];
  for (int i : {0, 1}) aBodySize[i] = sandbox::Read_File(aBody[i]).size();
  sandbox::Write_File(pszTarget, aText[0], kTargetMode, sandbox::kAlice.idUser,
                      sandbox::kAlice.idGroup);
  const std::string strVolume1 = sandbox::List_Dir("/volume1");
  const std::string kSuccessReply =
      "Content-Type: application/json; charset=UTF-8\r\n\r\n{ \"success\": true }\n";

  // Calibration: whole saves, to learn how long a save and its writing take.
  // The first save on a fresh file system is far slower than the rest, so
  // it only warms up; of the others the median counts.
  constexpr int kWarmUps = 1, kCalibrations = 7;
  std::vector<long> vecWhole, vecWriting;
  int iCurrent = 0;
  for (int i = 0; i < kWarmUps + kCalibrations; ++i) {
    int iNext = 1 - iCurrent;
    Run_Result tRun;
    {
      // Real-time too, so that the temporary file's event is seen when it
      // comes.
      Real_Time_Scope oRealTime;
      tRun = Run_Save(tRoad, aBody[iNext], aBodySize[iNext], Kill_Kind::kWhileWriting, -1,
                      oRealTime.On());
    }
    ASSERT_EQ(tRun.iExitStatus, 0) << sandbox::Read_File(std::string(kWorkDir) + "/err");
    ASSERT_TRUE(tRun.bMadeTemp) << "no temporary file appeared in " << pszTempDir;
    ASSERT_TRUE(tRun.bRenamed) << "no file was renamed onto " << pszTarget;
    ASSERT_EQ(sandbox::Read_File(std::string(kWorkDir) + "/out"), kSuccessReply);
    ASSERT_TRUE(sandbox::Read_File(pszTarget) == aText[iNext]);
    if (i >= kWarmUps) {
      vecWhole.push_back(tRun.usDuration);
      vecWriting.push_back(tRun.usFromEvent);
    }
    iCurrent = iNext;
  }
  const long usWhole = Median(vecWhole), usWriting = Median(vecWriting);
  printf(
      "calibration: a save takes %ld us (%ld-%ld), %ld us (%ld-%ld) of it after the temporary "
      "file appears\n",
      usWhole, *std::min_element(vecWhole.begin(), vecWhole.end()),
      *std::max_element(vecWhole.begin(), vecWhole.end()), usWriting,
      *std::min_element(vecWriting.begin(), vecWriting.end()),
      *std::max_element(vecWriting.begin(), vecWriting.end()));

  // At any moment: about one run in ten is let finish. While writing: about
  // two kills in three land before the rename, the others after it.
  Kill_Span tAny = {usWhole * 11 / 10, 1.0125, 0.9};
  Kill_Span tWriting = {usWriting, 1.05, 0.9};
  std::mt19937 oRandom(4242);
  int aSteps[static_cast<int>(Save_Step::kCount)] = {};
  int nOld = 0, nNew = 0, nLeftovers = 0;
  auto Steps = [&](Save_Step eStep) { return aSteps[static_cast<int>(eStep)]; };
  Clock::time_point tStart = Clock::now();
  int nRuns = 0;
  // What the runs must have hit: every step, and many kills while the
  // temporary file was written. Past the planned runs (or time), runs go on
  // until they have, at most twice as long.
  auto Spread = [&] {
    return nRuns >= 60 && Steps(Save_Step::kBeforeTemp) > 0 &&
           Steps(Save_Step::kWriting) >= nRuns / 10 && Steps(Save_Step::kAfterRename) > 0 &&
           Steps(Save_Step::kEnded) > 0;
  };
  auto Go_On = [&] {
    auto tElapsed = Clock::now() - tStart;
    if (nRuns < nMaxRuns && tElapsed < tBudget) return true;
    return !bExact && !Spread() && nRuns < 2 * nMaxRuns && tElapsed < 2 * tBudget;
  };
  bool bRealTime = false;
  int nLate = 0;
  long usLatest = 0;
  auto Timings = [&] {
    return "calibration " + std::to_string(usWhole) + " us a save, " + std::to_string(usWriting) +
           " us after the temporary file appears; spans now " + std::to_string(tAny.Span()) +
           " us (any moment), " + std::to_string(tWriting.Span()) + " us (while writing); " +
           std::to_string(nLate) + " kills late, the latest by " + std::to_string(usLatest) +
           " us; kills timed " + (bRealTime ? "real-time" : "at normal priority");
  };
  for (int iRun = 0; Go_On(); ++iRun, ++nRuns) {
    Kill_Kind eKind = static_cast<Kill_Kind>(iRun % 3);
    long usSpan = eKind == Kill_Kind::kAnyMoment      ? tAny.Span()
                  : eKind == Kill_Kind::kWhileWriting ? tWriting.Span()
                                                      : 200;
    long usDelay = std::uniform_int_distribution<long>(0, usSpan)(oRandom);
    int iNext = 1 - iCurrent;
    Run_Result tRun;
    {
      Real_Time_Scope oRealTime;
      bRealTime = oRealTime.On();
      tRun = Run_Save(tRoad, aBody[iNext], aBodySize[iNext], eKind, usDelay, bRealTime);
    }
    const Save_Step eStep = tRun.Step();
    ++aSteps[static_cast<int>(eStep)];
    // A kill sent late says nothing of the span: the machine kept the test
    // waiting. Only kills on time move it.
    const bool bOnTime = tRun.usLate <= std::max(100L, usSpan / 10);
    if (!bOnTime) ++nLate;
    usLatest = std::max(usLatest, tRun.usLate);
    if (bOnTime && eKind == Kill_Kind::kAnyMoment) tAny.Adjust(eStep != Save_Step::kEnded);
    if (bOnTime && eKind == Kill_Kind::kWhileWriting) tWriting.Adjust(eStep == Save_Step::kWriting);
    SCOPED_TRACE("run " + std::to_string(iRun) + ", killed " + Kind_Name(eKind) + " after " +
                 std::to_string(usDelay) + " us of up to " + std::to_string(usSpan) +
                 " us; it ended " + Step_Name(eStep) + " (" + std::to_string(tRun.usDuration) +
                 " us in all); " + Timings());
    if (eKind != Kill_Kind::kAnyMoment) {
      ASSERT_TRUE(tRun.bSawEvent || !tRun.bKilled) << "the awaited file event never came";
    }
    if (!tRun.bKilled) {
      EXPECT_EQ(tRun.iExitStatus, 0);
      EXPECT_EQ(sandbox::Read_File(std::string(kWorkDir) + "/out"), kSuccessReply);
    }
    EXPECT_EQ(sandbox::Read_File(std::string(kWorkDir) + "/err"), "");

    // The target: one whole text, the old one until the rename, and a new
    // one has the old one's mode.
    std::string strActual = sandbox::Read_File(pszTarget);
    struct stat tStat;
    ASSERT_EQ(lstat(pszTarget, &tStat), 0);
    const bool bRenamed = eStep == Save_Step::kAfterRename || eStep == Save_Step::kEnded;
    if (strActual == aText[iCurrent]) {
      ++nOld;
      EXPECT_FALSE(bRenamed) << "the old text is still there";
    } else if (strActual == aText[iNext]) {
      ++nNew;
      EXPECT_TRUE(bRenamed) << "the new text is there before a rename onto the target";
      const mode_t idMode = tStat.st_mode & 07777;
      EXPECT_EQ(idMode, kTargetMode)
          << "the new file is in the share with mode " << std::oct << idMode;
      iCurrent = iNext;
    } else {
      ADD_FAILURE() << "torn target: "
                    << Describe_Mismatch(strActual, aText[iCurrent], aText[iNext]);
      ASSERT_TRUE(false) << "stopping after a torn target";
    }
    EXPECT_TRUE(S_ISREG(tStat.st_mode));
    EXPECT_EQ(tStat.st_uid, sandbox::kAlice.idUser);

    // Nothing else anywhere but the road's temporary file, left only by a
    // kill while it was written, and removed as an administrator would.
    std::string strLeft = sandbox::List_Dir(pszTempDir);
    if (strcmp(pszTempDir, tRoad.pszTargetDir) == 0) {
      // The target's own folder: all but the target.
      std::string strEntries;
      for (size_t idx = 0; idx < strLeft.size();) {
        size_t idxEnd = std::min(strLeft.find(' ', idx), strLeft.size());
        std::string strName = strLeft.substr(idx, idxEnd - idx);
        if (strName != Target_Name(tRoad)) strEntries += (strEntries.empty() ? "" : " ") + strName;
        idx = idxEnd + 1;
      }
      strLeft = strEntries;
    }
    int nLeft = 0;
    size_t idxStart = 0;
    while (idxStart < strLeft.size()) {
      size_t idxEnd = strLeft.find(' ', idxStart);
      if (idxEnd == std::string::npos) idxEnd = strLeft.size();
      std::string strName = strLeft.substr(idxStart, idxEnd - idxStart);
      std::string strPath = std::string(pszTempDir) + "/" + strName;
      EXPECT_TRUE(Is_Temp_Name(strName, tRoad.pszTempPrefix))
          << "not a temporary file of the editor: " << strName;
      struct stat tTemp;
      ASSERT_EQ(lstat(strPath.c_str(), &tTemp), 0);
      EXPECT_TRUE(S_ISREG(tTemp.st_mode)) << strName;
      EXPECT_EQ(tTemp.st_uid, sandbox::kAlice.idUser) << strName;
      EXPECT_EQ(unlink(strPath.c_str()), 0) << strName;
      ++nLeft;
      idxStart = idxEnd + 1;
    }
    EXPECT_EQ(nLeft, eStep == Save_Step::kWriting ? 1 : 0) << "temporary files left: " << strLeft;
    nLeftovers += nLeft;
    EXPECT_EQ(sandbox::List_Dir(tRoad.pszTargetDir), Target_Name(tRoad));
    EXPECT_EQ(sandbox::List_Dir("/volume1"), strVolume1);
    EXPECT_EQ(sandbox::List_Dir("/volume1/.@uploads"), "");
    EXPECT_EQ(sandbox::List_Dir("/volume1/.@tmp"), "");
    EXPECT_EQ(sandbox::List_Dir("/volume2/.@tmp"), "");
    if (testing::Test::HasFatalFailure()) return;
  }
  double sElapsed = std::chrono::duration<double>(Clock::now() - tStart).count();
  const int nKilled = nRuns - Steps(Save_Step::kEnded);
  printf(
      "%d runs in %.1f s (%d planned): %d killed before the temporary file, %d while it was "
      "written, %d after the rename, %d finished; target old %d, new %d; %d temporary files "
      "left; %s\n",
      nRuns, sElapsed, nMaxRuns, Steps(Save_Step::kBeforeTemp), Steps(Save_Step::kWriting),
      Steps(Save_Step::kAfterRename), Steps(Save_Step::kEnded), nOld, nNew, nLeftovers,
      Timings().c_str());
  testing::Test::RecordProperty("runs", nRuns);
  testing::Test::RecordProperty("killed", nKilled);
  testing::Test::RecordProperty("leftover_temporary_files", nLeftovers);
  // The kills must have hit the save, not only its start and its end.
  EXPECT_TRUE(Spread()) << "the kills did not spread over the save (a miss of the harness, not "
                           "a fault of the program): "
                        << Timings();
  EXPECT_GT(nKilled, nRuns / 4);
  EXPECT_GT(nOld, 0);
  EXPECT_GT(nNew, 0);
}

TEST_F(CrashTest, KilledSaveLeavesOldOrNewTextWholeAndOnlyTemporaryFiles) {
  Kill_Saves(kRenameRoad);
}

// A share outside the volumes, on a file system of its own: a kill never
// leaves a torn target there either.
TEST_F(CrashTest, KilledSaveOnAnotherFileSystemLeavesOldOrNewTextWhole) {
  Kill_Saves(kOtherFileSystemRoad);
}

// A text that names itself in its first line; its length follows from it.
std::string Race_Text(int iSaver, int iSeq, size_t cbSize) {
  char szHead[80];
  snprintf(szHead, sizeof szHead, "race saver=%d seq=%d size=%zu\n", iSaver, iSeq, cbSize);
  std::string strText = szHead;
  while (strText.size() < cbSize) strText += szHead;
  strText.resize(cbSize);
  return strText;
}

// Whether strText is one whole text of Race_Text.
bool Is_Whole_Race_Text(const std::string &strText) {
  int iSaver = 0, iSeq = 0;
  size_t cbSize = 0;
  if (sscanf(strText.c_str(), "race saver=%d seq=%d size=%zu", &iSaver, &iSeq, &cbSize) != 3) {
    return false;
  }
  return cbSize == strText.size() && Race_Text(iSaver, iSeq, cbSize) == strText;
}

// Counts the events of idCounted (renames onto a name, say) on the names
// of one folder: Drain() reads what is queued; with bThread a thread of its
// own drains as they come. Opens are watched too, only so that the kernel
// does not merge two like events on one name that follow each other unread;
// two with nothing between them still count once, so a count is never too
// high.
class Event_Counter {
 public:
  Event_Counter(const char *pszDir, uint32_t idCounted, bool bThread) : m_idCounted(idCounted) {
    m_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    m_bWatching = m_fd >= 0 && inotify_add_watch(m_fd, pszDir, idCounted | IN_OPEN) >= 0;
    if (m_bWatching && bThread) {
      m_oThread = std::thread([this] {
        while (!m_bStop) {
          pollfd tPoll = {m_fd, POLLIN, 0};
          poll(&tPoll, 1, 1);
          Drain();
        }
      });
    }
  }
  ~Event_Counter() {
    m_bStop = true;
    if (m_oThread.joinable()) m_oThread.join();
    if (m_fd >= 0) close(m_fd);
  }
  Event_Counter(const Event_Counter &) = delete;
  Event_Counter &operator=(const Event_Counter &) = delete;

  bool Watching() const { return m_bWatching; }
  int Total() const { return m_nTotal.load(); }
  int Count(const std::string &strName) {
    Drain();
    std::lock_guard<std::mutex> oGuard(m_oLock);
    return m_mapCounts[strName];
  }
  void Drain() {
    std::lock_guard<std::mutex> oGuard(m_oLock);
    alignas(struct inotify_event) char aEvents[4096];
    ssize_t cbRead;
    while ((cbRead = read(m_fd, aEvents, sizeof aEvents)) > 0) {
      for (char *p = aEvents; p < aEvents + cbRead;) {
        auto *ptEvent = reinterpret_cast<struct inotify_event *>(p);
        if (ptEvent->len > 0 && (ptEvent->mask & m_idCounted)) {
          ++m_mapCounts[ptEvent->name];
          ++m_nTotal;
        }
        p += sizeof(struct inotify_event) + ptEvent->len;
      }
    }
  }

 private:
  const uint32_t m_idCounted;
  int m_fd = -1;
  bool m_bWatching = false;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nTotal{0};
  std::mutex m_oLock;
  std::map<std::string, int> m_mapCounts;
  std::thread m_oThread;
};

TEST_F(CrashTest, OpensRacingSavesOfOneFileGetOneWholeText) {
  double sRun = 3;
  if (const char *pszSeconds = getenv("TEXT_EDITOR_RACE_SECONDS")) sRun = atof(pszSeconds);
  constexpr int kSavers = 6, kOpeners = 6;
  const std::string strFirst = Race_Text(99, 0, 5000);
  // Bob's file, which alice may write: every save that replaces it must
  // give the new file bob as its owner, also when the file it replaces is
  // one that another save has only just put there.
  sandbox::Write_File("/volume1/docs/race.txt", strFirst, 0666, sandbox::kBob.idUser,
                      sandbox::kBob.idGroup);

  std::atomic<int> nSaves{0}, nOpens{0}, nBadSaves{0}, nTorn{0};
  std::mutex oLock;
  std::vector<std::string> vecExamples;
  auto Note = [&](const std::string &strWhat) {
    std::lock_guard<std::mutex> oGuard(oLock);
    if (vecExamples.size() < 5) vecExamples.push_back(strWhat);
  };
  // The race it needs: opens while a save puts its text under the name
  // (its rename onto it; a write closed, were it written in place). It
  // runs sRun seconds, and on until enough opens have met a change and
  // enough requests were made, at most ten times as long.
  Event_Counter oChanges("/volume1/docs", IN_MOVED_TO | IN_CLOSE_WRITE, true);
  ASSERT_TRUE(oChanges.Watching());
  std::atomic<int> nOpensDuringChange{0};
  std::atomic<bool> bStop{false};
  const Clock::time_point tStart = Clock::now();
  std::vector<std::thread> vecThreads;
  for (int iSaver = 0; iSaver < kSavers; ++iSaver) {
    vecThreads.emplace_back([&, iSaver] {
      // Sizes far apart, so that a text cut to another one's length shows.
      std::mt19937 oRandom(iSaver);
      for (int iSeq = 1; !bStop; ++iSeq) {
        size_t cbSize = std::uniform_int_distribution<size_t>(100, 60000)(oRandom);
        sandbox::Request oRequest;
        oRequest.strBody =
            sandbox::Form({{"act", "save"},
                           {"file_path", "/docs/race.txt"},
                           {"encoding", "ISO-8859-1"},
                           {"force_save", "1"},
                           {"content", sandbox::Base64(Race_Text(iSaver, iSeq, cbSize))}});
        // A write into the target itself, or a cut of it, waits 5 ms in
        // some savers: a save that is not all at once then shows its half
        // done text to the opens. A save through a temporary file makes
        // neither call on the target's path.
        if (iSaver % 3 != 0) {
          oRequest.strPreload = sandbox::Preload_List(FAULT_SHIM);
          oRequest.mapExtraEnv = {{"FAULT_CALL", iSaver % 3 == 1 ? "write" : "ftruncate"},
                                  {"FAULT_PATH", "/volume1/docs/race.txt"},
                                  {"FAULT_MATCH", "exact"},
                                  {"FAULT_DELAY_MS", "5"}};
        }
        sandbox::Reply oReply = sandbox::Run_Cgi(oRequest);
        ++nSaves;
        if (oReply.strBody != "{ \"success\": true }\n") {
          ++nBadSaves;
          Note("save: " + oReply.strBody);
        }
      }
    });
  }
  for (int iOpener = 0; iOpener < kOpeners; ++iOpener) {
    vecThreads.emplace_back([&] {
      while (!bStop) {
        sandbox::Request oRequest;
        oRequest.strBody = "act=open&file_path=%2Fdocs%2Frace.txt&encoding=ISO-8859-1";
        const int nChangesBefore = oChanges.Total();
        sandbox::Reply oReply = sandbox::Run_Cgi(oRequest);
        ++nOpens;
        if (oChanges.Total() != nChangesBefore) ++nOpensDuringChange;
        const std::string strPrefix = "{\"success\":true,\"content\":\"";
        const std::string strSuffix = "\",\"encoding\":\"ISO-8859-1\"}";
        const std::string &strBody = oReply.strBody;
        std::string strBase64;
        if (strBody.size() > strPrefix.size() + strSuffix.size() &&
            strBody.compare(0, strPrefix.size(), strPrefix) == 0 &&
            strBody.compare(strBody.size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0) {
          strBase64 = strBody.substr(strPrefix.size(),
                                     strBody.size() - strPrefix.size() - strSuffix.size());
        }
        // The texts are ASCII, so their UTF-8 form is the text itself; a
        // whole text has exactly one Base64 form.
        int iSaver = 0, iSeq = 0;
        size_t cbSize = 0;
        std::string strHead = strBase64.empty() ? "" : strBase64.substr(0, 64);
        bool bWhole = false;
        if (!strBase64.empty()) {
          // Decode by encoding every candidate length named by the text's own
          // first line: the Base64 of the first 48 bytes is the first 64
          // characters.
          std::string strHeadText;
          static const std::string kAlphabet =
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
          unsigned nBits = 0, nAcc = 0;
          for (char c : strHead) {
            size_t idx = kAlphabet.find(c);
            if (idx == std::string::npos) break;
            nAcc = (nAcc << 6) | static_cast<unsigned>(idx);
            nBits += 6;
            if (nBits >= 8) {
              nBits -= 8;
              strHeadText += static_cast<char>((nAcc >> nBits) & 0xFF);
            }
          }
          if (sscanf(strHeadText.c_str(), "race saver=%d seq=%d size=%zu", &iSaver, &iSeq,
                     &cbSize) == 3) {
            bWhole = strBase64 == sandbox::Base64(Race_Text(iSaver, iSeq, cbSize));
          }
        }
        if (!bWhole) {
          ++nTorn;
          Note("open gave " + std::to_string(strBody.size()) + " bytes of reply, first line " +
               std::to_string(iSaver) + "/" + std::to_string(iSeq) + " size " +
               std::to_string(cbSize) + ", Base64 length " + std::to_string(strBase64.size()) +
               " where a whole text has " + std::to_string((cbSize + 2) / 3 * 4));
        }
      }
    });
  }
  const auto tLeast = std::chrono::milliseconds(static_cast<long>(sRun * 1000));
  auto Enough = [&] { return nSaves > 20 && nOpens > 20 && nOpensDuringChange >= 20; };
  while (Clock::now() - tStart < tLeast || (!Enough() && Clock::now() - tStart < 10 * tLeast)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bStop = true;
  for (std::thread &oThread : vecThreads) oThread.join();
  const double sTaken = std::chrono::duration<double>(Clock::now() - tStart).count();
  printf(
      "%d saves and %d opens of one file in %.1f s (at least %.1f s): %d opens while a change "
      "of the file was seen, %d failed saves, %d opens not whole\n",
      nSaves.load(), nOpens.load(), sTaken, sRun, nOpensDuringChange.load(), nBadSaves.load(),
      nTorn.load());
  for (const std::string &strExample : vecExamples) printf("  %s\n", strExample.c_str());
  EXPECT_EQ(nBadSaves.load(), 0);
  EXPECT_EQ(nTorn.load(), 0);
  EXPECT_TRUE(Enough()) << "the race did not happen often enough in " << sTaken
                        << " s (a miss of the harness, not a fault of the program)";
  EXPECT_TRUE(Is_Whole_Race_Text(sandbox::Read_File("/volume1/docs/race.txt")));
  struct stat tAfter;
  ASSERT_EQ(lstat("/volume1/docs/race.txt", &tAfter), 0);
  EXPECT_EQ(tAfter.st_uid, sandbox::kBob.idUser);
  EXPECT_EQ(tAfter.st_gid, sandbox::kBob.idGroup);
  EXPECT_EQ(tAfter.st_mode & 07777, 0666u);
  EXPECT_EQ(sandbox::List_Dir("/volume1/.@tmp"), "");
  EXPECT_EQ(sandbox::List_Dir("/volume1/docs"), "race.txt");
}

TEST_F(CrashTest, RacingFirstSavesOfANewFileGiveItTheSharesMode) {
  // The share's mode for a new file, from a save that raced nothing.
  // mapFaults: the fault library's settings, when the save preloads it.
  auto Save_New = [](const std::string &strName, const std::string &strText,
                     const std::map<std::string, std::string> &mapFaults = {}) {
    sandbox::Request oRequest;
    oRequest.strBody = sandbox::Form({{"act", "save"},
                                      {"file_path", "/docs/" + strName},
                                      {"encoding", "UTF-8"},
                                      {"force_save", "1"},
                                      {"content", sandbox::Base64(strText)}});
    if (!mapFaults.empty()) {
      oRequest.strPreload = sandbox::Preload_List(FAULT_SHIM);
      oRequest.mapExtraEnv = mapFaults;
    }
    return sandbox::Run_Cgi(oRequest);
  };
  ASSERT_EQ(Save_New("alone.txt", "alone").strBody, "{ \"success\": true }\n");
  struct stat tAlone;
  ASSERT_EQ(lstat("/volume1/docs/alone.txt", &tAlone), 0);
  auto Check_Round = [&](const std::string &strName,
                         const std::vector<sandbox::Reply> &vecReplies) {
    for (const sandbox::Reply &oReply : vecReplies) {
      // The program's standard error names the step of a failed save.
      EXPECT_EQ(oReply.strBody, "{ \"success\": true }\n") << strName << ": " << oReply.strStderr;
    }
    struct stat tNew;
    ASSERT_EQ(lstat(("/volume1/docs/" + strName).c_str(), &tNew), 0);
    EXPECT_EQ(tNew.st_mode & 07777, tAlone.st_mode & 07777)
        << strName << " has mode " << std::oct << (tNew.st_mode & 07777) << ", a file saved alone "
        << (tAlone.st_mode & 07777);
  };

  // Several saves make the same new file at once: whichever replaces
  // another's file must not copy the owner-only mode that file has until
  // its own save has given it the share's.
  constexpr int kRounds = 200, kSavers = 6;
  int nFree = 0;
  for (int iRound = 0; iRound < kRounds && !HasFailure(); ++iRound, ++nFree) {
    const std::string strName = "new-" + std::to_string(iRound) + ".txt";
    std::atomic<int> nReady{0};
    std::vector<std::thread> vecThreads;
    std::vector<sandbox::Reply> vecReplies(kSavers);
    for (int iSaver = 0; iSaver < kSavers; ++iSaver) {
      vecThreads.emplace_back([&, iSaver] {
        ++nReady;
        while (nReady.load() < kSavers) std::this_thread::yield();
        vecReplies[iSaver] = Save_New(strName, "saver " + std::to_string(iSaver) + "\n");
      });
    }
    for (std::thread &oThread : vecThreads) oThread.join();
    Check_Round(strName, vecReplies);
  }

  // Saves that start together mostly all find no file; the race is a save
  // that finds the new file in the moment between its rename and its
  // fix-up. Here the first save is held in that moment (its fix-up waits
  // until the test lets it go), the others start once it has renamed, and
  // it is let go as soon as one of them has opened the name: that one met
  // the new file before its fix-up, in every round.
  constexpr int kHeldRounds = 20;
  const std::string strMarks = std::string(kWorkDir) + "/marks";
  mkdir(strMarks.c_str(), 0777);
  ASSERT_EQ(chmod(strMarks.c_str(), 0777), 0);
  const std::string strRelease = std::string(kWorkDir) + "/release";
  Event_Counter oRenames("/volume1/docs", IN_MOVED_TO, false);
  ASSERT_TRUE(oRenames.Watching());
  int nMet = 0, nHeld = 0;
  long usLongestHold = 0;
  for (int iRound = 0; iRound < kHeldRounds && !HasFailure(); ++iRound, ++nHeld) {
    const std::string strName = "held-" + std::to_string(iRound) + ".txt";
    const std::string strPath = "/volume1/docs/" + strName;
    sandbox::Write_File(strRelease, "");
    std::vector<sandbox::Reply> vecReplies(kSavers);
    std::vector<std::thread> vecThreads;
    vecThreads.emplace_back([&] {
      vecReplies[0] = Save_New(strName, "saver 0\n",
                               {{"FAULT_CALL", "fchmod"},
                                {"FAULT_PATH", strPath},
                                {"FAULT_MATCH", "exact"},
                                {"FAULT_WAIT_GONE", strRelease}});
    });
    const Clock::time_point tStart = Clock::now();
    while (oRenames.Count(strName) == 0 && Clock::now() - tStart < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(oRenames.Count(strName), 1) << strName << ": the first save did not rename";
    const Clock::time_point tRenamed = Clock::now();
    for (int iSaver = 1; iSaver < kSavers; ++iSaver) {
      vecThreads.emplace_back([&, iSaver] {
        vecReplies[iSaver] =
            Save_New(strName, "saver " + std::to_string(iSaver) + "\n",
                     {{"FAULT_CALL", "openat"},
                      {"FAULT_PATH", strPath},
                      {"FAULT_MATCH", "exact"},
                      {"FAULT_TOUCH", strMarks + "/" + strName + "." + std::to_string(iSaver)}});
      });
    }
    bool bMet = false;
    while (!bMet && Clock::now() - tRenamed < std::chrono::seconds(30)) {
      for (int iSaver = 1; iSaver < kSavers && !bMet; ++iSaver) {
        bMet = sandbox::Exists(strMarks + "/" + strName + "." + std::to_string(iSaver));
      }
      if (!bMet) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Met while the name held an owner-only file: the first save's, not
    // yet given the share's mode.
    struct stat tHeld;
    bMet = bMet && lstat(strPath.c_str(), &tHeld) == 0 && (tHeld.st_mode & 07777) == 0600;
    usLongestHold = std::max(
        usLongestHold,
        static_cast<long>(std::chrono::duration_cast<Micros>(Clock::now() - tRenamed).count()));
    unlink(strRelease.c_str());
    for (std::thread &oThread : vecThreads) oThread.join();
    if (bMet) ++nMet;
    Check_Round(strName, vecReplies);
  }
  printf(
      "%d rounds of %d racing first saves; in %d of %d rounds held at the fix-up another save "
      "met the new file first (held %ld us at most)\n",
      nFree, kSavers, nMet, nHeld, usLongestHold);
  EXPECT_EQ(nMet, nHeld) << "a save did not reach the name while the first was held (a "
                            "miss of the harness)";
  EXPECT_EQ(sandbox::List_Dir("/volume1/.@tmp"), "");
}

TEST_F(CrashTest, TwoSavesMakingOneNewFileTakeTurns) {
  // Two saves of a file that does not exist yet. The second has looked at
  // the name and found nothing, and is held at its rename; the first then
  // starts. Had the first not waited for the second,
  // it would rename its file onto the name and, held just after that rename,
  // find the second's file in its place when the second went on: a save
  // told it failed (5034 "-161") whose text had the name. Saves of one name
  // take turns instead, and both succeed, the later one's text last.
  auto Save = [](const std::string &strText, const std::map<std::string, std::string> &mapFaults) {
    sandbox::Request oRequest;
    oRequest.strBody = sandbox::Form({{"act", "save"},
                                      {"file_path", "/docs/turns.txt"},
                                      {"encoding", "UTF-8"},
                                      {"force_save", "1"},
                                      {"content", sandbox::Base64(strText)}});
    if (!mapFaults.empty()) {
      oRequest.strPreload = sandbox::Preload_List(FAULT_SHIM);
      oRequest.mapExtraEnv = mapFaults;
    }
    return sandbox::Run_Cgi(oRequest);
  };
  const std::string strPath = "/volume1/docs/turns.txt";
  // How long an ordinary save takes here: the first save is given three
  // such saves' time to show that it did not wait.
  std::vector<long> vecUs;
  for (int i = 0; i < 5; ++i) {
    const Clock::time_point tStart = Clock::now();
    ASSERT_EQ(Save("plain\n", {}).strBody, "{ \"success\": true }\n");
    vecUs.push_back(
        static_cast<long>(std::chrono::duration_cast<Micros>(Clock::now() - tStart).count()));
  }
  std::sort(vecUs.begin(), vecUs.end());
  const auto tShow = Micros(std::min(3 * vecUs[2], 400000L));
  ASSERT_EQ(unlink(strPath.c_str()), 0);

  const std::string strHoldSecond = std::string(kWorkDir) + "/hold-second";
  const std::string strHoldFirst = std::string(kWorkDir) + "/hold-first";
  // Made by the second save as its user, in a folder anyone may write to.
  const std::string strMarks = std::string(kWorkDir) + "/turn-marks";
  mkdir(strMarks.c_str(), 0777);
  ASSERT_EQ(chmod(strMarks.c_str(), 0777), 0);
  const std::string strAtRename = strMarks + "/second-at-rename";
  unlink(strAtRename.c_str());
  sandbox::Write_File(strHoldSecond, "");
  sandbox::Write_File(strHoldFirst, "");
  sandbox::Reply oFirst, oSecond;
  std::thread oSecondThread([&] {
    oSecond = Save("second\n", {{"FAULT_CALL", "rename"},
                                {"FAULT_PATH", strPath},
                                {"FAULT_MATCH", "exact"},
                                {"FAULT_TOUCH", strAtRename},
                                {"FAULT_WAIT_GONE", strHoldSecond}});
  });
  // The second save is at its rename, its temporary file written.
  const Clock::time_point tWait = Clock::now();
  while (!sandbox::Exists(strAtRename) && Clock::now() - tWait < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!sandbox::Exists(strAtRename)) {
    unlink(strHoldSecond.c_str());
    oSecondThread.join();
    FAIL() << "the second save did not reach its rename (a miss of the harness): "
           << oSecond.strBody << oSecond.strStderr;
  }
  std::thread oFirstThread([&] {
    oFirst = Save("first\n", {{"FAULT_CALL", "fstatat"},
                              {"FAULT_PATH", strPath},
                              {"FAULT_MATCH", "exact"},
                              {"FAULT_AFTER_CALL", "rename"},
                              {"FAULT_AFTER_PATH", strPath},
                              {"FAULT_WAIT_GONE", strHoldFirst}});
  });
  const Clock::time_point tFirst = Clock::now();
  bool bFirstRenamed = false;
  while (!bFirstRenamed && Clock::now() - tFirst < tShow) {
    bFirstRenamed = sandbox::Exists(strPath) && sandbox::Read_File(strPath) == "first\n";
    if (!bFirstRenamed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  unlink(strHoldSecond.c_str());
  oSecondThread.join();
  unlink(strHoldFirst.c_str());
  oFirstThread.join();
  printf("an ordinary save took %ld us (median of 5); the first save %s within %ld us\n", vecUs[2],
         bFirstRenamed ? "renamed" : "waited", static_cast<long>(tShow.count()));
  EXPECT_FALSE(bFirstRenamed) << "the first save renamed while the second held the name";
  EXPECT_EQ(oSecond.strBody, "{ \"success\": true }\n") << oSecond.strStderr;
  EXPECT_EQ(oFirst.strBody, "{ \"success\": true }\n") << oFirst.strStderr;
  EXPECT_EQ(sandbox::Read_File(strPath), "first\n");
  EXPECT_EQ(sandbox::List_Dir("/volume1/.@tmp"), "");
}

}  // namespace

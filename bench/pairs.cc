// Times two commands against each other as fresh processes, run alternately
// (A B, B A, A B, ...) so that whatever else the machine does at a moment
// hits both sides alike. Each run's wall time covers the spawn of every
// stage of its pipeline to the exit of the last; its peak memory is the
// largest resident set of its stages (wait4's ru_maxrss).
//
//   bench_pairs --runs N [--warmup W] --out FILE NAME_A LINE_A NAME_B LINE_B
//
// A LINE is words separated by spaces: leading NAME=VALUE words add to the
// environment, "|" separates the stages of a pipeline, "<PATH" and ">PATH"
// give the first stage's input and the last stage's output (/dev/null when
// not given). No quoting: the paths of the benchmark hold no spaces. FILE
// receives JSON: per side, its name, wall times in seconds and peak memory
// in KiB, in run order.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Stage {
  std::vector<std::string> vecArgs;
};

struct Command {
  std::string strName;
  std::vector<std::string> vecEnv;  // NAME=VALUE, over the inherited ones
  std::vector<Stage> vecStages;
  std::string strInput = "/dev/null";
  std::string strOutput = "/dev/null";
  std::vector<double> vecSeconds;
  std::vector<long> vecPeakKib;
};

bool Parse_Command_Line(const std::string &strLine, Command &oCommand) {
  std::istringstream oWords(strLine);
  std::string strWord;
  oCommand.vecStages.emplace_back();
  bool bEnvAllowed = true;
  while (oWords >> strWord) {
    if (strWord == "|") {
      if (oCommand.vecStages.back().vecArgs.empty()) return false;
      oCommand.vecStages.emplace_back();
      continue;
    }
    if (strWord[0] == '<' && strWord.size() > 1) {
      oCommand.strInput = strWord.substr(1);
      continue;
    }
    if (strWord[0] == '>' && strWord.size() > 1) {
      oCommand.strOutput = strWord.substr(1);
      continue;
    }
    if (bEnvAllowed && strWord.find('=') != std::string::npos && strWord[0] != '/') {
      oCommand.vecEnv.push_back(strWord);
      continue;
    }
    bEnvAllowed = false;
    oCommand.vecStages.back().vecArgs.push_back(strWord);
  }
  return !oCommand.vecStages.back().vecArgs.empty();
}

// The environment of a command: the inherited one with its own names added
// or replaced.
std::vector<std::string> Environment(const Command &oCommand) {
  std::vector<std::string> vecEnv;
  for (char **pp = environ; *pp != nullptr; ++pp) {
    const char *pszEq = strchr(*pp, '=');
    const size_t cbName = pszEq != nullptr ? static_cast<size_t>(pszEq - *pp) : strlen(*pp);
    bool bReplaced = false;
    for (const std::string &strOwn : oCommand.vecEnv) {
      if (strOwn.compare(0, cbName + 1, *pp, cbName + 1) == 0) bReplaced = true;
    }
    if (!bReplaced) vecEnv.emplace_back(*pp);
  }
  for (const std::string &strOwn : oCommand.vecEnv) vecEnv.push_back(strOwn);
  return vecEnv;
}

double Now() {
  struct timespec tNow;
  clock_gettime(CLOCK_MONOTONIC, &tNow);
  return static_cast<double>(tNow.tv_sec) + static_cast<double>(tNow.tv_nsec) * 1e-9;
}

// Runs the pipeline once; false when a stage cannot start or fails.
bool Run_Once(const Command &oCommand, const std::vector<char *> &vecEnvp, double *pdSeconds,
              long *pnPeakKib) {
  const size_t nStages = oCommand.vecStages.size();
  const int fdIn = open(oCommand.strInput.c_str(), O_RDONLY | O_CLOEXEC);
  const int fdOut =
      open(oCommand.strOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fdIn < 0 || fdOut < 0) {
    perror("bench_pairs: open");
    return false;
  }
  std::vector<pid_t> vecPids;
  const double dStart = Now();
  int fdPrev = fdIn;
  bool bOk = true;
  for (size_t i = 0; i < nStages; ++i) {
    int aPipe[2] = {-1, -1};
    if (i + 1 < nStages && pipe2(aPipe, O_CLOEXEC) != 0) {
      bOk = false;
      break;
    }
    const int fdStageOut = i + 1 < nStages ? aPipe[1] : fdOut;
    posix_spawn_file_actions_t tActions;
    posix_spawn_file_actions_init(&tActions);
    posix_spawn_file_actions_adddup2(&tActions, fdPrev, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&tActions, fdStageOut, STDOUT_FILENO);
    std::vector<char *> vecArgv;
    for (const std::string &strArg : oCommand.vecStages[i].vecArgs) {
      vecArgv.push_back(const_cast<char *>(strArg.c_str()));
    }
    vecArgv.push_back(nullptr);
    pid_t idChild = -1;
    const int iErr = posix_spawnp(&idChild, vecArgv[0], &tActions, nullptr, vecArgv.data(),
                                  const_cast<char *const *>(vecEnvp.data()));
    posix_spawn_file_actions_destroy(&tActions);
    if (fdPrev != fdIn) close(fdPrev);
    if (i + 1 < nStages) close(aPipe[1]);
    fdPrev = i + 1 < nStages ? aPipe[0] : -1;
    if (iErr != 0) {
      fprintf(stderr, "bench_pairs: %s: %s\n", vecArgv[0], strerror(iErr));
      bOk = false;
      break;
    }
    vecPids.push_back(idChild);
  }
  if (fdPrev >= 0 && fdPrev != fdIn) close(fdPrev);
  long nPeak = 0;
  for (pid_t idChild : vecPids) {
    int iStatus = 0;
    struct rusage tUsage;
    memset(&tUsage, 0, sizeof tUsage);
    while (wait4(idChild, &iStatus, 0, &tUsage) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
      fprintf(stderr, "bench_pairs: %s: a stage failed (status %d)\n", oCommand.strName.c_str(),
              iStatus);
      bOk = false;
    }
    if (tUsage.ru_maxrss > nPeak) nPeak = tUsage.ru_maxrss;
  }
  *pdSeconds = Now() - dStart;
  *pnPeakKib = nPeak;
  close(fdIn);
  close(fdOut);
  return bOk;
}

void Write_Json(FILE *pfOut, const Command &oCommand) {
  fprintf(pfOut, "{\"name\": \"%s\", \"runs\": %zu, \"seconds\": [", oCommand.strName.c_str(),
          oCommand.vecSeconds.size());
  for (size_t i = 0; i < oCommand.vecSeconds.size(); ++i) {
    fprintf(pfOut, "%s%.9f", i == 0 ? "" : ", ", oCommand.vecSeconds[i]);
  }
  fprintf(pfOut, "], \"peak_kib\": [");
  for (size_t i = 0; i < oCommand.vecPeakKib.size(); ++i) {
    fprintf(pfOut, "%s%ld", i == 0 ? "" : ", ", oCommand.vecPeakKib[i]);
  }
  fprintf(pfOut, "]}");
}

int Usage() {
  fprintf(stderr,
          "usage: bench_pairs --runs N [--warmup W] --out FILE NAME_A LINE_A NAME_B LINE_B\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  int nRuns = 0;
  int nWarmup = 1;
  const char *pszOut = nullptr;
  int i = 1;
  for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (strcmp(argv[i], "--runs") == 0) {
      nRuns = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--warmup") == 0) {
      nWarmup = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--out") == 0) {
      pszOut = argv[i + 1];
    } else {
      return Usage();
    }
  }
  if (nRuns <= 0 || pszOut == nullptr || argc - i != 4) return Usage();
  Command aCommands[2];
  for (int k = 0; k < 2; ++k) {
    aCommands[k].strName = argv[i + 2 * k];
    if (!Parse_Command_Line(argv[i + 2 * k + 1], aCommands[k])) {
      fprintf(stderr, "bench_pairs: cannot read the command line \"%s\"\n", argv[i + 2 * k + 1]);
      return 2;
    }
  }
  std::vector<std::string> aEnv[2] = {Environment(aCommands[0]), Environment(aCommands[1])};
  std::vector<char *> aEnvp[2];
  for (int k = 0; k < 2; ++k) {
    for (std::string &strVar : aEnv[k]) aEnvp[k].push_back(&strVar[0]);
    aEnvp[k].push_back(nullptr);
  }

  for (int iRun = -nWarmup; iRun < nRuns; ++iRun) {
    for (int iSide = 0; iSide < 2; ++iSide) {
      // A B, then B A: neither side always runs right after the other.
      const int k = ((iRun & 1) == 0) ? iSide : 1 - iSide;
      double dSeconds = 0;
      long nPeak = 0;
      if (!Run_Once(aCommands[k], aEnvp[k], &dSeconds, &nPeak)) return 1;
      if (iRun < 0) continue;
      aCommands[k].vecSeconds.push_back(dSeconds);
      aCommands[k].vecPeakKib.push_back(nPeak);
    }
  }

  FILE *pfOut = fopen(pszOut, "w");
  if (pfOut == nullptr) {
    perror(pszOut);
    return 1;
  }
  fprintf(pfOut, "{\"pairs\": %d, \"program\": ", nRuns);
  Write_Json(pfOut, aCommands[0]);
  fprintf(pfOut, ", \"floor\": ");
  Write_Json(pfOut, aCommands[1]);
  fprintf(pfOut, "}\n");
  return fclose(pfOut) == 0 ? 0 : 1;
}

/*
 * Runs the CGI program under test as root inside a private mount namespace, so that tests can
 * change volumes, accounts and configuration without touching the host's own. Enter must come
 * first: it mounts the temporary volumes, overlays the account files and calls Reset, which puts
 * the folders and the share configuration back to a known state. Run_Cgi then starts the program
 * with a CGI environment, feeds it the body and collects its output into a Reply. The remaining
 * helpers prepare files, build request bodies and expected replies, and look at what a request
 * left on disk. A failed setup step aborts the whole test process, because later results would
 * mean nothing.
 */
#include "tests/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/base64_reference.h"
#include "tests/sanitizer.h"

#ifndef TXT_EDITOR_CGI
#error "TXT_EDITOR_CGI must name the CGI program under test"
#endif

extern char **environ;

namespace sandbox {

// The ids must agree with the account files: Account_Lines and Group_Lines write these same values
// into the overlaid passwd and group.
const TestUser kAlice = {"alice", 3001, 3001};
const TestUser kBob = {"bob", 3002, 3002};
const TestUser kCarol = {"carol", 3003, 3003};

namespace {

[[noreturn]] void Die(const std::string &strWhat) {
  fprintf(stderr, "sandbox: %s: %s\n", strWhat.c_str(), strerror(errno));
  abort();
}

// For calls that return 0 on success; any other value ends the process with the text of errno.
void Check(int iResult, const std::string &strWhat) {
  if (iResult != 0) Die(strWhat);
}

// The chmod is needed even for a new folder, because mkdir's mode is cut by the umask: 0777 under
// umask 022 would become 0755. It also resets the mode of a folder that already exists.
void Make_Dir(const std::string &strPath, mode_t idMode) {
  if (mkdir(strPath.c_str(), idMode) != 0 && errno != EEXIST) Die("mkdir " + strPath);
  Check(chmod(strPath.c_str(), idMode), "chmod " + strPath);
}

// The mount point is made when it is missing, and otherwise left as it is:
// it is the host's own folder (the host's /tmp above all), and only the
// tmpfs mounted over it belongs to the sandbox.
void Mount_Tmpfs(const std::string &strPath, const std::string &strSize) {
  if (mkdir(strPath.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir " + strPath);
  std::string strOptions = "size=" + strSize + ",mode=0755";
  Check(mount("tmpfs", strPath.c_str(), "tmpfs", 0, strOptions.c_str()), "mount " + strPath);
}

// A missing path is accepted quietly. lstat keeps a symbolic link from being followed, so the link
// itself is removed and its target stays.
void Remove_Tree(const std::string &strPath) {
  struct stat tStat;
  if (lstat(strPath.c_str(), &tStat) != 0) return;
  if (S_ISDIR(tStat.st_mode)) {
    DIR *ptDir = opendir(strPath.c_str());
    if (ptDir == nullptr) Die("opendir " + strPath);
    std::vector<std::string> vNames;
    // The names are gathered and the folder closed before anything is deleted, so the listing is
    // not disturbed by the removals and no descriptor stays open per level of the recursion.
    while (struct dirent *ptEntry = readdir(ptDir)) {
      if (strcmp(ptEntry->d_name, ".") != 0 && strcmp(ptEntry->d_name, "..") != 0)
        vNames.push_back(ptEntry->d_name);
    }
    closedir(ptDir);
    for (const std::string &strName : vNames) Remove_Tree(strPath + "/" + strName);
    Check(rmdir(strPath.c_str()), "rmdir " + strPath);
  } else {
    Check(unlink(strPath.c_str()), "unlink " + strPath);
  }
}

// Keeps the folder itself, unlike Remove_Tree: the volumes are mount points, and rmdir on a mount
// point fails.
void Empty_Dir(const std::string &strPath) {
  DIR *ptDir = opendir(strPath.c_str());
  if (ptDir == nullptr) Die("opendir " + strPath);
  std::vector<std::string> vNames;
  while (struct dirent *ptEntry = readdir(ptDir)) {
    if (strcmp(ptEntry->d_name, ".") != 0 && strcmp(ptEntry->d_name, "..") != 0)
      vNames.push_back(ptEntry->d_name);
  }
  closedir(ptDir);
  for (const std::string &strName : vNames) Remove_Tree(strPath + "/" + strName);
}

// One passwd line per test user, such as "alice:x:3001:3001::/tmp:/bin/sh".
std::string Account_Lines() {
  std::ostringstream oOut;
  for (const TestUser *ptUser : {&kAlice, &kBob, &kCarol}) {
    oOut << ptUser->pszName << ":x:" << ptUser->idUser << ":" << ptUser->idGroup
         << "::/tmp:/bin/sh\n";
  }
  return oOut.str();
}

// The users' own groups list no members, since passwd already names them as primary groups. Only
// alice and bob are in the editors group, which leaves carol as the user without it.
std::string Group_Lines() {
  std::ostringstream oOut;
  for (const TestUser *ptUser : {&kAlice, &kBob, &kCarol}) {
    oOut << ptUser->pszName << ":x:" << ptUser->idGroup << ":\n";
  }
  oOut << kEditorsGroup << ":x:" << kEditorsGid << ":alice,bob\n";
  return oOut.str();
}

// Replaces /etc/NAME inside the namespace by the host's file plus strExtra.
void Overlay_Etc_File(const std::string &strName, const std::string &strExtra) {
  std::string strHost = Read_File("/etc/" + strName);
  // Without the final newline the first added account would be glued to the host's last line.
  if (!strHost.empty() && strHost.back() != '\n') strHost += '\n';
  std::string strCopy = "/tmp/sandbox/" + strName;
  Write_File(strCopy, strHost + strExtra, 0644);
  std::string strTarget = "/etc/" + strName;
  // The bind mount ties the target to the copy's present inode. Replacing the copy later by a
  // rename, as Write_File does, would not show under /etc.
  Check(mount(strCopy.c_str(), strTarget.c_str(), nullptr, MS_BIND, nullptr), "bind " + strTarget);
}

}  // namespace

// Returns false, for the caller to skip the tests, when not root or when no namespace can be made;
// later failures abort.
bool Enter() {
  if (geteuid() != 0) {
    fprintf(stderr,
            "SKIPPED: these tests run the program as root in a private mount namespace; "
            "run them as root\n");
    return false;
  }
  // The empty mount points are the only change on the host.
  for (const char *pszPoint : {"/volume1", "/volume2", "/run/text-editor"}) {
    if (mkdir(pszPoint, 0755) != 0 && errno != EEXIST) Die(std::string("mkdir ") + pszPoint);
  }
  if (unshare(CLONE_NEWNS) != 0) {
    fprintf(stderr, "SKIPPED: cannot make a mount namespace: %s\n", strerror(errno));
    return false;
  }
  // Must come before the other mounts: where / is shared, they would otherwise spread to the
  // host's namespace.
  Check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
  // A checkout or build under /tmp stays reachable: its top folder is held
  // open across the mount and bound into the new /tmp.
  std::vector<std::pair<std::string, int>> vKeep;
  for (const char *pszPath : {TEXT_EDITOR_SOURCE_DIR, TEXT_EDITOR_BINARY_DIR}) {
    std::string strPath = pszPath;
    // rfind with position 0 tests for a prefix only.
    if (strPath.rfind("/tmp/", 0) != 0) continue;
    // The search starts at 5, just past "/tmp/", so "/tmp/work/build" gives "/tmp/work". With no
    // further slash, the whole path is taken.
    std::string strTop = strPath.substr(0, strPath.find('/', 5));
    bool bKnown = false;
    for (const auto &tKeep : vKeep) bKnown = bKnown || tKeep.first == strTop;
    // Source and build folders often share one top folder, which must be bound only once.
    if (bKnown) continue;
    int fdTop = open(strTop.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fdTop < 0) Die("open " + strTop);
    vKeep.emplace_back(strTop, fdTop);
  }
  Mount_Tmpfs("/tmp", "256m");
  for (const auto &[strTop, fdTop] : vKeep) {
    Make_Dir(strTop, 0755);
    // The old path is hidden by the new tmpfs, but the descriptor's link under /proc still leads
    // to the covered folder.
    std::string strSource = "/proc/self/fd/" + std::to_string(fdTop);
    Check(mount(strSource.c_str(), strTop.c_str(), nullptr, MS_BIND | MS_REC, nullptr),
          "bind " + strTop);
    close(fdTop);
  }
  // Must exist before the overlays, which keep their copies of passwd and group here.
  Make_Dir("/tmp/sandbox", 0755);
  Mount_Tmpfs("/volume1", "64m");
  Mount_Tmpfs("/volume2", "32m");
  // The program's own run-time folder (its save locks), empty.
  Mount_Tmpfs("/run/text-editor", "1m");
  Overlay_Etc_File("passwd", Account_Lines());
  Overlay_Etc_File("group", Group_Lines());
  // For code that runs in the test process itself; Run_Cgi builds the program's environment
  // separately.
  setenv("TEXT_EDITOR_SMB_CONF", kSmbConfPath, 1);
  Reset();
  return true;
}

// The AddressSanitizer runtime has to be loaded before other libraries, so when this process uses
// it as a shared library its path goes in front, followed by a colon. Otherwise the list is
// strLibrary alone.
std::string Preload_List(const std::string &strLibrary) {
  std::string strList;
  dl_iterate_phdr(
      [](dl_phdr_info *ptInfo, size_t, void *pData) {
        if (strstr(ptInfo->dlpi_name, "/libasan.so") != nullptr) {
          *static_cast<std::string *>(pData) = std::string(ptInfo->dlpi_name) + ":";
          // A nonzero return stops the iteration at the first match.
          return 1;
        }
        return 0;
      },
      &strList);
  return strList + strLibrary;
}

// The shares differ in what they allow: "public" is read-only, "private" admits alice alone,
// "locked" shuts out bob, and "outside" lies on neither volume.
std::string Default_Smb_Conf() {
  return "[global]\n"
         "  workgroup = TEST\n"
         "[docs]\n  path = /volume1/docs\n  writable = yes\n"
         "[public]\n  path = /volume1/public\n  read only = yes\n"
         "[acl]\n  path = /volume2/acl\n  writable = yes\n  inherit acls = yes\n"
         "[private]\n  path = /volume1/private\n  writable = yes\n  valid users = alice\n"
         "[locked]\n  path = /volume1/locked\n  writable = yes\n  invalid users = bob\n"
         "[outside]\n  path = /tmp/outside\n  writable = yes\n";
}

void Write_Smb_Conf(const std::string &strText) { Write_File(kSmbConfPath, strText, 0644); }

// Rewrites the configuration as well as the folders, so a test that changed smb.conf does not
// affect the next one. It needs the mounts made by Enter, since it empties both volumes.
void Reset() {
  for (const char *pszVolume : {"/volume1", "/volume2"}) Empty_Dir(pszVolume);
  Remove_Tree(kOutsideDir);
  Make_Dir("/volume1/.@tmp", 01777);
  Make_Dir("/volume1/.@uploads", 01777);
  Make_Dir("/volume2/.@tmp", 01777);
  for (const char *pszShare : {"/volume1/docs", "/volume1/public", "/volume2/acl",
                               "/volume1/private", "/volume1/locked", kOutsideDir}) {
    // Open to everyone at the file system level, so any refusal in the default state comes from
    // the share's settings.
    Make_Dir(pszShare, 0777);
  }
  Write_Smb_Conf(Default_Smb_Conf());
}

// Writes a neighbouring temporary file and renames it over the target, so a reader sees the old or
// the new content whole. The target gets a new inode each time, and a symbolic link there is
// replaced, not followed.
void Write_File(const std::string &strPath, const std::string &strContent, mode_t idMode,
                uid_t idUser, gid_t idGroup) {
  std::string strTemp = strPath + ".sandbox-tmp";
  int fd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("open " + strTemp);
  size_t cbDone = 0;
  while (cbDone < strContent.size()) {
    ssize_t nWrite = write(fd, strContent.data() + cbDone, strContent.size() - cbDone);
    if (nWrite < 0) {
      if (errno == EINTR) continue;
      Die("write " + strTemp);
    }
    // write may take only part of the data, so the loop goes on from the first byte not yet
    // written.
    cbDone += static_cast<size_t>(nWrite);
  }
  Check(close(fd), "close " + strTemp);
  // Owner before mode, because chown can clear the set-user-ID and set-group-ID bits that chmod
  // sets.
  Check(chown(strTemp.c_str(), idUser, idGroup), "chown " + strTemp);
  Check(chmod(strTemp.c_str(), idMode), "chmod " + strTemp);
  Check(rename(strTemp.c_str(), strPath.c_str()), "rename " + strPath);
}

// Aborts on a file that cannot be opened; an empty file gives an empty string.
std::string Read_File(const std::string &strPath) {
  std::ifstream oIn(strPath, std::ios::binary);
  if (!oIn) Die("read " + strPath);
  std::ostringstream oOut;
  oOut << oIn.rdbuf();
  return oOut.str();
}

// lstat makes a dangling symbolic link count as existing.
bool Exists(const std::string &strPath) {
  struct stat tStat;
  return lstat(strPath.c_str(), &tStat) == 0;
}

std::string List_Dir(const std::string &strPath) {
  DIR *ptDir = opendir(strPath.c_str());
  if (ptDir == nullptr) Die("opendir " + strPath);
  std::vector<std::string> vNames;
  while (struct dirent *ptEntry = readdir(ptDir)) {
    if (strcmp(ptEntry->d_name, ".") != 0 && strcmp(ptEntry->d_name, "..") != 0)
      vNames.push_back(ptEntry->d_name);
  }
  closedir(ptDir);
  // readdir promises no order; sorting lets tests compare the list with a fixed string.
  std::sort(vNames.begin(), vNames.end());
  std::string strList;
  for (const std::string &strName : vNames) strList += (strList.empty() ? "" : " ") + strName;
  return strList;
}

// Empty when no temporary file was left behind; otherwise it names each folder with its entries,
// ready for a failure message.
std::string Temp_Files() {
  std::string strList;
  for (const char *pszDir : {"/volume1/.@tmp", "/volume2/.@tmp", "/volume1/.@uploads"}) {
    std::string strEntries = List_Dir(pszDir);
    if (!strEntries.empty()) strList += std::string(pszDir) + ": " + strEntries + "; ";
  }
  return strList;
}

const char *Cgi_Path() {
  // Another build of the program may be named for a comparison run.
  const char *pszOther = getenv("TEXT_EDITOR_TEST_CGI");
  // An empty variable counts as unset.
  return pszOther != nullptr && *pszOther != '\0' ? pszOther : TXT_EDITOR_CGI;
}

// Starts the program, or the wrapper with the program as its last argument, and serves its three
// pipes from one poll loop until both outputs close or the time is up. The environment is built
// from scratch and applies to the wrapper too.
Reply Run_Cgi(const Request &oRequest) {
  std::vector<std::string> vEnv = {
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_PROTOCOL=HTTP/1.1",
      "SERVER_SOFTWARE=sandbox",
      "SCRIPT_NAME=/cgi-bin/txt_editor.cgi",
      "PATH=/usr/bin:/bin",
      "REQUEST_METHOD=" + oRequest.strMethod,
      "QUERY_STRING=" + oRequest.strQuery,
      "CONTENT_TYPE=" + oRequest.strContentType,
      std::string("TEXT_EDITOR_SMB_CONF=") + kSmbConfPath,
  };
  if (oRequest.strUser) vEnv.push_back("REMOTE_USER=" + *oRequest.strUser);
  // Three cases: unset sends the body's true size, an empty string leaves the variable out, and
  // other text is sent as it is, even if it disagrees with the body.
  if (!oRequest.strContentLength) {
    vEnv.push_back("CONTENT_LENGTH=" + std::to_string(oRequest.strBody.size()));
  } else if (!oRequest.strContentLength->empty()) {
    vEnv.push_back("CONTENT_LENGTH=" + *oRequest.strContentLength);
  }
  if (!oRequest.strPreload.empty()) vEnv.push_back("LD_PRELOAD=" + oRequest.strPreload);
  // Sanitizer builds report through the exit status. The leak checker cannot
  // inspect a process that has switched its user, so it is off for the
  // program; the unit tests keep it.
  std::string strAsan = "ASAN_OPTIONS=detect_leaks=0";
  if (const char *pszValue = getenv("ASAN_OPTIONS")) strAsan += std::string(":") + pszValue;
  vEnv.push_back(strAsan);
  if (const char *pszValue = getenv("UBSAN_OPTIONS"))
    vEnv.push_back(std::string("UBSAN_OPTIONS=") + pszValue);
  for (const auto &[strName, strValue] : oRequest.mapExtraEnv)
    vEnv.push_back(strName + "=" + strValue);

  // Everything the child needs is allocated before the fork: the tests fork
  // from several threads at once, and a child that allocates can block for
  // good on an allocator lock that another thread held at the fork.
  std::vector<char *> vEnvp;
  // These pointers lead into vEnv's own strings, so vEnv must not change from here to the fork.
  // The same holds for vecArgs below.
  for (std::string &strEntry : vEnv) vEnvp.push_back(strEntry.data());
  vEnvp.push_back(nullptr);
  std::vector<std::string> vecArgs = oRequest.vecWrapper;
  vecArgs.push_back(Cgi_Path());
  std::vector<char *> vecArgv;
  for (std::string &strArg : vecArgs) vecArgv.push_back(strArg.data());
  vecArgv.push_back(nullptr);
  char *const *apArgv = vecArgv.data();
  // execve does not search PATH, so a wrapper has to be given by its path.
  const std::string &strProgram = vecArgs.front();

  int aIn[2], aOut[2], aErr[2];
  // O_CLOEXEC keeps children forked by other threads from holding these pipes open after their
  // exec, which would delay end of file here. The dup2 copies in the child do not carry the flag.
  Check(pipe2(aIn, O_CLOEXEC) | pipe2(aOut, O_CLOEXEC) | pipe2(aErr, O_CLOEXEC), "pipe");
  pid_t idChild = fork();
  if (idChild < 0) Die("fork");
  if (idChild == 0) {
    dup2(aIn[0], 0);
    dup2(aOut[1], 1);
    dup2(aErr[1], 2);
    setsid();  // no controlling terminal
    // AddressSanitizer reserves far more address space than such a limit would allow, so the limit
    // is left out in those builds.
    if (oRequest.cbAddressSpace != 0 && !kAddressSanitizer) {
      const struct rlimit tLimit = {oRequest.cbAddressSpace, oRequest.cbAddressSpace};
      if (setrlimit(RLIMIT_AS, &tLimit) != 0) _exit(126);
    }
    execve(strProgram.c_str(), apArgv, vEnvp.data());
    // _exit skips the parent's exit handlers and buffered output, which the child has inherited.
    // Status 127 means the exec failed, 126 that the limit could not be set.
    _exit(127);
  }
  // The parent must drop the child's ends, or its own copies of the write ends would keep end of
  // file from ever arriving.
  close(aIn[0]);
  close(aOut[1]);
  close(aErr[1]);
  // A program that exits before reading its whole body then causes a write error here instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);

  Reply oReply;
  size_t cbSent = 0;
  if (oRequest.strBody.empty()) {
    close(aIn[1]);
    aIn[1] = -1;
  } else {
    // A blocking write of a large body could stall while the program itself waits for its full
    // output pipe to be emptied.
    fcntl(aIn[1], F_SETFL, O_NONBLOCK);
  }
  auto tDeadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(oRequest.iTimeoutSeconds);
  int fdOut = aOut[0], fdErr = aErr[0];
  char aBuffer[65536];
  while (fdOut >= 0 || fdErr >= 0) {
    pollfd aPoll[3];
    int nPoll = 0;
    // Closed pipes take no slot, so positions shift: once the input is closed, output is at 0 and
    // errors at 1. An index of -1 means not polled this round.
    int idxIn = -1, idxOut = -1, idxErr = -1;
    if (aIn[1] >= 0) {
      idxIn = nPoll;
      aPoll[nPoll++] = {aIn[1], POLLOUT, 0};
    }
    if (fdOut >= 0) {
      idxOut = nPoll;
      aPoll[nPoll++] = {fdOut, POLLIN, 0};
    }
    if (fdErr >= 0) {
      idxErr = nPoll;
      aPoll[nPoll++] = {fdErr, POLLIN, 0};
    }
    auto msLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                      tDeadline - std::chrono::steady_clock::now())
                      .count();
    // Less than one millisecond left rounds down to 0 and counts as timed out. The kill shows up
    // below as exit status 128 + 9 = 137.
    if (msLeft <= 0) {
      oReply.bTimedOut = true;
      kill(idChild, SIGKILL);
      break;
    }
    int nReady = poll(aPoll, nPoll, static_cast<int>(msLeft));
    if (nReady < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    if (idxIn >= 0 && aPoll[idxIn].revents) {
      ssize_t nWrite =
          write(aIn[1], oRequest.strBody.data() + cbSent, oRequest.strBody.size() - cbSent);
      if (nWrite > 0) cbSent += static_cast<size_t>(nWrite);
      // On a lasting error, such as a closed reader, the rest counts as sent so that the pipe is
      // closed and no longer polled.
      if (nWrite < 0 && errno != EAGAIN && errno != EINTR) cbSent = oRequest.strBody.size();
      if (cbSent == oRequest.strBody.size()) {
        close(aIn[1]);
        aIn[1] = -1;
      }
    }
    for (auto [idx, pfd, pstr] : {std::tuple{idxOut, &fdOut, &oReply.strStdout},
                                  std::tuple{idxErr, &fdErr, &oReply.strStderr}}) {
      // Hang-up and error events count too, so that the read below finds the end of file.
      if (idx < 0 || !aPoll[idx].revents) continue;
      ssize_t nRead = read(*pfd, aBuffer, sizeof aBuffer);
      if (nRead > 0) {
        pstr->append(aBuffer, static_cast<size_t>(nRead));
      } else if (nRead == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(*pfd);
        *pfd = -1;
      }
    }
  }
  // Still open after a timeout, or when the program closed its outputs before taking the whole
  // body.
  if (aIn[1] >= 0) close(aIn[1]);
  if (fdOut >= 0) close(fdOut);
  if (fdErr >= 0) close(fdErr);
  int iStatus = 0;
  while (waitpid(idChild, &iStatus, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as a shell does: signal 11 gives 139.
  oReply.iExitStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);

  size_t idxEnd = oReply.strStdout.find("\r\n\r\n");
  if (idxEnd != std::string::npos) {
    // The header keeps its blank line: "A: b\r\n\r\nhi" splits at 4 into 8 bytes of header and the
    // body "hi". Without a blank line everything is body and the header stays empty.
    oReply.strHeader = oReply.strStdout.substr(0, idxEnd + 4);
    oReply.strBody = oReply.strStdout.substr(idxEnd + 4);
  } else {
    oReply.strBody = oReply.strStdout;
  }
  return oReply;
}

std::string Base64(const std::string &strBytes) { return base64_reference::Encode(strBytes); }

std::string Encode(const std::string &strUtf8, const char *pszCharset) {
  iconv_t cd = iconv_open(pszCharset, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << pszCharset;
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  // Four bytes for each input byte, plus 8 for a byte order mark or a closing shift sequence.
  std::string strOut(strUtf8.size() * 4 + 8, '\0');
  const char *pszIn = strUtf8.data();
  size_t cbIn = strUtf8.size();
  char *pszOut = strOut.data();
  size_t cbOut = strOut.size();
  EXPECT_NE(iconv(cd, &pszIn, &cbIn, &pszOut, &cbOut), static_cast<size_t>(-1)) << pszCharset;
  // Back to the initial state, for the stateful encodings.
  EXPECT_NE(iconv(cd, nullptr, nullptr, &pszOut, &cbOut), static_cast<size_t>(-1)) << pszCharset;
  iconv_close(cd);
  // cbOut now holds the unused space. A two-byte "é" gets 16 bytes; in ISO-8859-1 it leaves 15, so
  // one byte is kept.
  strOut.resize(strOut.size() - cbOut);
  return strOut;
}

// The message is inserted without escaping, so it must already be valid inside a JSON string. A
// null message leaves error_msg out.
std::string Error(int iCode, const char *pszMessage) {
  if (pszMessage == nullptr) {
    return "{ \"success\": false, \"error_code\": " + std::to_string(iCode) + " }\n";
  }
  return "{ \"success\": false, \"error_code\": " + std::to_string(iCode) + ", \"error_msg\": \"" +
         pszMessage + "\" }\n";
}

std::string Open_Reply(const std::string &strUtf8, const char *pszEncoding) {
  return "{\"success\":true,\"content\":\"" + Base64(strUtf8) + "\",\"encoding\":\"" + pszEncoding +
         "\"}";
}

std::string Url_Encode(const std::string &strValue) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string strOut;
  strOut.reserve(strValue.size() * 3);
  // unsigned char keeps bytes from 0x80 up positive, as isalnum and the table index need: 0xC3
  // gives 12 and 3, so "%C3".
  for (unsigned char c : strValue) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      strOut += static_cast<char>(c);
    } else {
      strOut += '%';
      strOut += kHex[c >> 4];
      strOut += kHex[c & 15];
    }
  }
  return strOut;
}

// Keeps the given order and any repeated names, and encodes both sides: {"file_path", "/docs/a"}
// becomes "file_path=%2Fdocs%2Fa".
std::string Form(std::initializer_list<std::pair<std::string, std::string>> listParams) {
  std::string strOut;
  for (const auto &[strName, strValue] : listParams) {
    if (!strOut.empty()) strOut += '&';
    strOut += Url_Encode(strName) + "=" + Url_Encode(strValue);
  }
  return strOut;
}

}  // namespace sandbox

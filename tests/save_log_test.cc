// The saves' lines in the system log: a syslog listener's socket is this
// namespace's /dev/log (a /dev of the test's own, the host's entries bound
// into it), and every request of the real program is followed by a look at
// what reached it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/sandbox.h"

#ifndef FAULT_SHIM
#error "FAULT_SHIM must name the fault-injection library"
#endif

namespace {

using sandbox::Reply;
using sandbox::Request;
using Fields = std::map<std::string, std::string>;

// Staging folder for the new /dev. It is filled while /dev still shows the host's entries, which
// are the sources of the binds, and is put over /dev at the end.
constexpr const char *kDevCopy = "/tmp/sandbox-dev";

// The listener's descriptor, bound as /dev/log.
int g_fdLog = -1;

// Stops the whole test program, since no test here can run on a half-built /dev. The text comes
// from errno, so pass the result of the call directly, with nothing in between that could change
// errno.
void Check(bool bOk, const std::string &strWhat) {
  if (!bOk) {
    fprintf(stderr, "save_log_test: %s: %s\n", strWhat.c_str(), strerror(errno));
    abort();
  }
}

// Makes /dev a tmpfs holding the host's entries (each bound or copied) and,
// as "log", the listener's socket.
void Listen_As_Dev_Log() {
  // A folder left by an earlier run will do, because the tmpfs is mounted over it.
  Check(mkdir(kDevCopy, 0755) == 0 || errno == EEXIST, "mkdir");
  // 1 MiB is enough: the tmpfs holds just empty files, folders, symbolic links and the socket,
  // while the contents come through the bind mounts.
  Check(mount("tmpfs", kDevCopy, "tmpfs", 0, "size=1m,mode=0755") == 0, "mount tmpfs");
  DIR *ptDir = opendir("/dev");
  Check(ptDir != nullptr, "opendir /dev");
  while (struct dirent *ptEntry = readdir(ptDir)) {
    const std::string strName = ptEntry->d_name;
    // "log" is left out because bind() below has to create that name itself and fails with
    // EADDRINUSE if it exists.
    if (strName == "." || strName == ".." || strName == "log") continue;
    const std::string strHost = "/dev/" + strName;
    const std::string strCopy = std::string(kDevCopy) + "/" + strName;
    struct stat tStat;
    // An entry can vanish between readdir and lstat; such an entry is passed over.
    if (lstat(strHost.c_str(), &tStat) != 0) continue;
    // Links are made anew, not bound, because mount follows a link and would act on its target.
    // Relative targets still resolve once the copy is mounted at /dev.
    if (S_ISLNK(tStat.st_mode)) {
      char szTarget[4096];
      // readlink adds no terminator, so one byte is held back for the one written below.
      const ssize_t cbTarget = readlink(strHost.c_str(), szTarget, sizeof szTarget - 1);
      Check(cbTarget >= 0, "readlink " + strHost);
      szTarget[cbTarget] = '\0';
      Check(symlink(szTarget, strCopy.c_str()) == 0, "symlink " + strCopy);
      continue;
    }
    // A bind mount needs a target of the same kind: a folder for a folder, and a non-folder for
    // anything else. An empty plain file is therefore enough to carry a device node.
    if (S_ISDIR(tStat.st_mode)) {
      Check(mkdir(strCopy.c_str(), 0755) == 0, "mkdir " + strCopy);
    } else {
      const int fd = open(strCopy.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      Check(fd >= 0, "create " + strCopy);
      close(fd);
    }
    // MS_REC brings along file systems mounted below an entry, such as /dev/pts.
    Check(mount(strHost.c_str(), strCopy.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
          "bind " + strHost);
  }
  closedir(ptDir);
  // Datagrams keep message borders, so one log line is one recv. SOCK_NONBLOCK lets Received() end
  // on an empty queue instead of waiting, and SOCK_CLOEXEC keeps the listener out of the programs
  // the tests start.
  g_fdLog = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  Check(g_fdLog >= 0, "socket");
  struct sockaddr_un tAddr {};
  tAddr.sun_family = AF_UNIX;
  // The socket is bound under the staging path. A client finds it through the file, not the bound
  // text, so it answers as /dev/log after the mount below.
  snprintf(tAddr.sun_path, sizeof tAddr.sun_path, "%s/log", kDevCopy);
  Check(bind(g_fdLog, reinterpret_cast<struct sockaddr *>(&tAddr), sizeof tAddr) == 0, "bind");
  // The program logs as the user once the save is done, as any process may.
  Check(chmod(tAddr.sun_path, 0666) == 0, "chmod");
  // This comes last, as the loop above reads the host's /dev. MS_REC is needed here too: without
  // it the entries would show up as the empty files and folders made as mount targets.
  Check(mount(kDevCopy, "/dev", nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /dev");
}

// Every datagram that reached the listener since the last call.
std::vector<std::string> Received() {
  std::vector<std::string> vLines;
  // recv drops what does not fit, so the buffer is far larger than the log lines expected here; a
  // cut line could hide text that a test looks for.
  char aBuffer[65536];
  for (;;) {
    const ssize_t cb = recv(g_fdLog, aBuffer, sizeof aBuffer, 0);
    // An empty queue gives EAGAIN and ends the loop, as does any other error. An empty datagram
    // gives 0 and is kept as an empty string.
    if (cb < 0) break;
    vLines.emplace_back(aBuffer, static_cast<size_t>(cb));
  }
  return vLines;
}

// The syslog priority of a datagram "<PRI>...", or -1.
int Priority(const std::string &strLine) {
  if (strLine.empty() || strLine[0] != '<') return -1;
  // atoi stops at the '>', so "<86>" gives 86.
  return atoi(strLine.c_str() + 1);
}

// The fields after "text-editor[PID]: save": KEY=VALUE or KEY="VALUE" with
// \" and \\ unescaped (other escapes kept as written). A field seen twice
// is recorded as "<twice>".
Fields Parse_Fields(const std::string &strLine) {
  Fields mapFields;
  const size_t iStart = strLine.find("]: save ");
  // Without the marker the map stays empty, and at() on it throws. With several markers the first
  // counts, so one inside a logged name is not taken for the start.
  if (iStart == std::string::npos) return mapFields;
  // 8 is the length of "]: save ".
  size_t i = iStart + 8;
  while (i < strLine.size()) {
    // The key is everything up to the next '=', so stray text between two fields becomes part of
    // the next key and the expected key is then missing.
    const size_t iEquals = strLine.find('=', i);
    if (iEquals == std::string::npos) break;
    const std::string strKey = strLine.substr(i, iEquals - i);
    std::string strValue;
    i = iEquals + 1;
    if (i < strLine.size() && strLine[i] == '"') {
      for (++i; i < strLine.size() && strLine[i] != '"'; ++i) {
        // Skipping the backslash leaves the character after it to be added: a\"b becomes a"b. A
        // written \x0a stays as its four characters, which is what the tests compare with.
        if (strLine[i] == '\\' && i + 1 < strLine.size() &&
            (strLine[i + 1] == '"' || strLine[i + 1] == '\\')) {
          ++i;
        }
        strValue += strLine[i];
      }
      // If the closing quote is missing, i ends one past the size; the checks below and in the
      // loop head use '<' and so still stop.
      ++i;  // the closing quote
    } else {
      const size_t iEnd = strLine.find(' ', i);
      strValue = strLine.substr(i, iEnd == std::string::npos ? std::string::npos : iEnd - i);
      i = iEnd == std::string::npos ? strLine.size() : iEnd;
    }
    // Relies on C++17, which evaluates the right side of an assignment first. If operator[] ran
    // before count(), it would insert the key and even a first sighting would read "<twice>".
    mapFields[strKey] = mapFields.count(strKey) != 0 ? "<twice>" : strValue;
    if (i < strLine.size() && strLine[i] == ' ') ++i;
  }
  return mapFields;
}

// strExtra is appended as it is, so it must begin with '&' and be encoded already. The Base64 text
// is percent-encoded because a bare '+' in a form body means a space.
std::string Save_Body(const std::string &strPath, const std::string &strText,
                      const std::string &strEncoding, const std::string &strExtra) {
  return "act=save&file_path=" + sandbox::Url_Encode(strPath) +
         "&encoding=" + sandbox::Url_Encode(strEncoding) +
         "&content=" + sandbox::Url_Encode(sandbox::Base64(strText)) + strExtra;
}

class SaveLogTest : public ::testing::Test {
 protected:
  // Runs once for the suite, after main has entered the sandbox, so the mount over /dev stays in
  // the private namespace.
  static void SetUpTestSuite() { Listen_As_Dev_Log(); }
  void SetUp() override {
    sandbox::Reset();
    // Throws away lines left over from the test before, so that counts start at zero.
    Received();
  }
};

// One save and what its line must say. mapExpected is a subset: other fields may be present unless
// vecAbsent names them. FAULT_CALL in mapEnv also makes the test preload the fault library, and
// TEXT_EDITOR_SAVE_LOG changes the expected facility.
struct Save_Case {
  const char *pszName;
  std::string strPath;
  std::string strText;
  std::string strEncoding;
  std::string strExtra;  // more parameters, "&k=v"
  std::map<std::string, std::string> mapEnv;
  Fields mapExpected;                       // every field the line must hold, with its value
  std::vector<std::string> vecAbsent = {};  // fields it must not hold
};

// Appended to the text of each case, so its 37 bytes count in "bytes". The first case is 5 + 37 =
// 42: its é takes two bytes in UTF-8 but one in ISO-8859-1, the encoding saved.
const char kSecret[] = "the text itself never reaches the log";

TEST_F(SaveLogTest, OneLinePerSaveWithItsFacts) {
  const std::string strFault = sandbox::Preload_List(FAULT_SHIM);
  // A "-" stands for a fact the save had not settled when it ended, such as the share of an
  // unknown path or the byte count of a refused save.
  const std::vector<Save_Case> vCases = {
      {"new file, rename road",
       "/docs/new.txt",
       "Caf\xc3\xa9\n",
       "ISO-8859-1",
       "",
       {},
       {{"user", "alice"},
        {"client", "192.0.2.7"},
        {"share", "docs"},
        {"bytes", std::to_string(5 + strlen(kSecret))},
        {"encoding", "ISO-8859-1"},
        {"road", "rename"},
        {"code", "0"},
        {"path", "/docs/new.txt"},
        {"file", "/volume1/docs/new.txt"}}},
      {"in place",
       "/docs/existing.txt",
       "kept inode\n",
       "UTF-8",
       "&force_save=1&keep_permission=1",
       {},
       {{"road", "in place"},
        {"bytes", std::to_string(11 + strlen(kSecret))},
        {"code", "0"},
        {"share", "docs"}}},
      {"beside, on a share outside the volumes",
       "/outside/new.txt",
       "x",
       "UTF-8",
       "",
       {},
       {{"road", "beside"}, {"code", "0"}, {"share", "outside"}, {"file", "/tmp/outside/new.txt"}}},
      {"read-only share",
       "/public/refused.txt",
       "x",
       "UTF-8",
       "&force_save=1",
       {},
       {{"share", "public"},
        {"code", "5025"},
        {"reason", "permission denied"},
        {"road", "-"},
        {"bytes", "-"}}},
      {"exists without force_save",
       "/docs/existing.txt",
       "x",
       "UTF-8",
       "",
       {},
       {{"code", "5008"}, {"message", "exists"}, {"road", "-"}},
       {"reason", "step"}},
      {"unknown share",
       "/nowhere/x.txt",
       "x",
       "UTF-8",
       "",
       {},
       {{"code", "5052"},
        {"message", "abs path"},
        {"share", "-"},
        {"file", "-"},
        {"path", "/nowhere/x.txt"}}},
      {"a character the encoding lacks",
       "/docs/euro.txt",
       "\xe2\x82\xac",
       "ISO-8859-1",
       "",
       {},
       {{"code", "5041"}, {"bytes", "-"}, {"encoding", "ISO-8859-1"}}},
      {"volume full at the reservation",
       "/docs/full.txt",
       "x",
       "UTF-8",
       "",
       {{"FAULT_CALL", "fallocate"}, {"FAULT_PATH", "/volume1/.@tmp/"}, {"FAULT_ERRNO", "28"}},
       {{"code", "5034"},
        {"message", "-161"},
        {"reason", "no space"},
        {"road", "rename"},
        {"step", "fallocate"},
        {"errno", "28"},
        {"error", strerror(28)}}},
      {"quota exhausted at the rename",
       "/acl/quota.txt",
       "x",
       "UTF-8",
       "",
       {{"FAULT_CALL", "rename"}, {"FAULT_PATH", "/volume2/.@tmp/"}, {"FAULT_ERRNO", "122"}},
       {{"code", "5045"}, {"reason", "quota"}, {"road", "rename"}}},
      {"sent for another site",
       "/docs/new.txt",
       "x",
       "UTF-8",
       "",
       {{"HTTP_SEC_FETCH_SITE", "cross-site"}},
       {{"user", "alice"}, {"code", "5000"}, {"share", "-"}}},
      {"another facility",
       "/docs/facility.txt",
       "x",
       "UTF-8",
       "",
       {{"TEXT_EDITOR_SAVE_LOG", "local3"}},
       {{"code", "0"}}},
  };
  for (const Save_Case &tCase : vCases) {
    SCOPED_TRACE(tCase.pszName);
    // Cases reuse names such as /docs/new.txt and change existing.txt, so each starts from fresh
    // folders.
    sandbox::Reset();
    // Owned by alice, the default user of a request, so the in-place save may write it; the case
    // without force_save needs it to exist.
    sandbox::Write_File("/volume1/docs/existing.txt", "old\n", 0644, sandbox::kAlice.idUser,
                        sandbox::kAlice.idGroup);
    Received();
    Request oRequest;
    oRequest.strBody =
        Save_Body(tCase.strPath, tCase.strText + kSecret, tCase.strEncoding, tCase.strExtra);
    oRequest.mapExtraEnv = tCase.mapEnv;
    oRequest.mapExtraEnv["REMOTE_ADDR"] = "192.0.2.7";
    if (tCase.mapEnv.count("FAULT_CALL") != 0) oRequest.strPreload = strFault;
    const Reply oReply = sandbox::Run_Cgi(oRequest);
    // A refused save also exits with 0; the refusal shows in the reply and in the log's code.
    ASSERT_EQ(oReply.iExitStatus, 0) << oReply.strStderr;
    // No waiting is needed: a Unix datagram is in the listener's queue as soon as the send
    // returns, and the program has ended by now.
    const std::vector<std::string> vLines = Received();
    ASSERT_EQ(vLines.size(), 1u) << oReply.strBody;
    const std::string &strLine = vLines[0];
    EXPECT_EQ(strLine.find('\n'), std::string::npos) << strLine;
    EXPECT_EQ(strLine.find("never reaches"), std::string::npos) << strLine;
    EXPECT_NE(strLine.find(" text-editor["), std::string::npos) << strLine;
    // A syslog priority is the facility times 8 plus the severity. A successful save gives 80 | 6
    // = 86, a refused one 80 | 5 = 85, and a success under local3 152 | 6 = 158.
    const int iFacility = tCase.mapEnv.count("TEXT_EDITOR_SAVE_LOG") != 0 ? (19 << 3) : (10 << 3);
    const Fields mapFields = Parse_Fields(strLine);
    const int iSeverity = mapFields.count("code") != 0 && mapFields.at("code") == "0" ? 6 : 5;
    EXPECT_EQ(Priority(strLine), iFacility | iSeverity) << strLine;
    // The time differs from run to run, so its presence alone is checked.
    EXPECT_EQ(mapFields.count("time"), 1u) << strLine;
    for (const auto &[strKey, strValue] : tCase.mapExpected) {
      ASSERT_EQ(mapFields.count(strKey), 1u) << strKey << " missing: " << strLine;
      EXPECT_EQ(mapFields.at(strKey), strValue) << strKey << " in " << strLine;
    }
    for (const std::string &strKey : tCase.vecAbsent) {
      EXPECT_EQ(mapFields.count(strKey), 0u) << strKey << " in " << strLine;
    }
    // The text's bytes never appear: neither the text nor its Base64.
    EXPECT_EQ(strLine.find(sandbox::Base64(tCase.strText + kSecret).substr(0, 12)),
              std::string::npos);
  }
}

// A name that holds line ends, quotes or controls cannot make a second line
// or a field of its own.
TEST_F(SaveLogTest, NamesCannotForgeALineOrAField) {
  // After the line feed comes what looks like a whole record, with 86, the priority of a
  // successful save. The quotes try to end the value early and add a user field; the carriage
  // return and escape sequence could alter a terminal's display.
  const std::string strForged = "/docs/a\n<86>text-editor[1]: save code=0 \"user=\"bob\r\x1b[2J\\b";
  Request oRequest;
  oRequest.strUser = "alice";
  // The encoding carries a delete character, the Unicode line ends U+0085 and U+2028, and a byte
  // that is not valid UTF-8.
  oRequest.strBody = Save_Body(strForged, "x", "UTF-8\x7f\xc2\x85\xe2\x80\xa8\xff", "");
  oRequest.mapExtraEnv["REMOTE_ADDR"] = "192.0.2.7\nuser=\"bob\"";
  const Reply oReply = sandbox::Run_Cgi(oRequest);
  ASSERT_EQ(oReply.iExitStatus, 0) << oReply.strStderr;
  const std::vector<std::string> vLines = Received();
  ASSERT_EQ(vLines.size(), 1u);
  const std::string &strLine = vLines[0];
  // The byte must be unsigned: with a signed char, the bytes of UTF-8 letters would be negative
  // and fail the test.
  for (unsigned char c : strLine) {
    EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << static_cast<int>(c) << " in " << strLine;
  }
  // Both line ends consist of bytes above 0x7f, so the loop above lets them through and they need
  // checks of their own.
  EXPECT_EQ(strLine.find("\xc2\x85"), std::string::npos) << strLine;
  EXPECT_EQ(strLine.find("\xe2\x80\xa8"), std::string::npos) << strLine;
  const Fields mapFields = Parse_Fields(strLine);
  EXPECT_EQ(mapFields.at("user"), "alice") << strLine;
  EXPECT_EQ(mapFields.at("client"), "192.0.2.7\\x0auser=\"bob\"") << strLine;
  // A quote written without its backslash would end the value early and this comparison would
  // fail.
  EXPECT_EQ(mapFields.at("path"),
            "/docs/a\\x0a<86>text-editor[1]: save code=0 \"user=\"bob\\x0d\\x1b[2J\\b")
      << strLine;
  EXPECT_EQ(mapFields.at("encoding"), "UTF-8\\x7f\\xc2\\x85\\xe2\\x80\\xa8\\xff") << strLine;
  EXPECT_EQ(mapFields.count("<twice>"), 0u);
  // A forged user field that got through would be the second one, which Parse_Fields marks.
  for (const auto &[strKey, strValue] : mapFields) EXPECT_NE(strValue, "<twice>") << strKey;
}

// A valid name in any script is written as it is; a very long one is cut,
// and the fields before it stay whole.
TEST_F(SaveLogTest, Utf8NamesKeptAndLongNamesCut) {
  Request oRequest;
  oRequest.strBody = Save_Body("/docs/K\xc3\xb6ln \xe6\x97\xa5\xe6\x9c\xac.txt", "x", "UTF-8", "");
  ASSERT_EQ(sandbox::Run_Cgi(oRequest).iExitStatus, 0);
  std::vector<std::string> vLines = Received();
  ASSERT_EQ(vLines.size(), 1u);
  EXPECT_EQ(Parse_Fields(vLines[0]).at("path"), "/docs/K\xc3\xb6ln \xe6\x97\xa5\xe6\x9c\xac.txt");

  const std::string strLong = "/docs/" + std::string(3000, 'n') + "/x.txt";
  oRequest.strBody = Save_Body(strLong, "x", "UTF-8", "");
  ASSERT_EQ(sandbox::Run_Cgi(oRequest).iExitStatus, 0);
  vLines = Received();
  ASSERT_EQ(vLines.size(), 1u);
  const Fields mapFields = Parse_Fields(vLines[0]);
  // The path has 3012 bytes and is cut after 1024, then marked with a backslash and three dots.
  // The parser keeps that backslash because a dot follows it.
  EXPECT_EQ(mapFields.at("path"), strLong.substr(0, 1024) + "\\...");
  // A component over 255 bytes: the kernel's ENAMETOOLONG.
  EXPECT_EQ(mapFields.at("code"), "5034");
  EXPECT_EQ(mapFields.at("message"), "-36");
  // The limit applies to the resolved name as well: "/volume1" takes 8 bytes, which leaves 1016
  // for the rest.
  EXPECT_EQ(mapFields.at("file"), "/volume1" + strLong.substr(0, 1024 - 8) + "\\...");
}

// A log daemon that does not keep up loses the line, never holds the save:
// with the listener's queue full, a save still ends with its reply.
TEST_F(SaveLogTest, FullLogQueueDoesNotHoldTheSave) {
  const int fdFiller = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fdFiller, 0);
  struct sockaddr_un tAddr {};
  tAddr.sun_family = AF_UNIX;
  snprintf(tAddr.sun_path, sizeof tAddr.sun_path, "/dev/log");
  ASSERT_EQ(connect(fdFiller, reinterpret_cast<struct sockaddr *>(&tAddr), sizeof tAddr), 0);
  // How many datagrams fit is a kernel setting, so they are counted, not assumed.
  size_t nQueued = 0;
  while (send(fdFiller, "filler", 6, MSG_DONTWAIT) == 6) ++nQueued;
  // Shows that the loop ended because the queue was full and not through another error, which
  // would leave room for the save's line.
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
  // Datagrams already queued stay with the listener after the sender closes.
  close(fdFiller);
  ASSERT_GT(nQueued, 0u);

  Request oRequest;
  oRequest.strBody = Save_Body("/docs/while-full.txt", "x", "UTF-8", "");
  // A save that waited for room in the queue would run into this limit and show up as bTimedOut.
  oRequest.iTimeoutSeconds = 20;
  const Reply oReply = sandbox::Run_Cgi(oRequest);
  EXPECT_FALSE(oReply.bTimedOut);
  EXPECT_EQ(oReply.strBody, sandbox::kSuccess);
  EXPECT_EQ(sandbox::Read_File("/volume1/docs/while-full.txt"), "x");
  // Only the filler was queued.
  const std::vector<std::string> vLines = Received();
  // The queue may be drained only after the request, or the save's line would find room. An equal
  // count means that line was dropped.
  EXPECT_EQ(vLines.size(), nQueued);
  for (const std::string &strLine : vLines) EXPECT_EQ(strLine, "filler");
}

// Only saves are logged, and TEXT_EDITOR_SAVE_LOG=off logs none.
TEST_F(SaveLogTest, OpensListsAndSwitchedOffLogNothing) {
  // Owned by root but readable by all, so alice can open it.
  sandbox::Write_File("/volume1/docs/a.txt", "a\n");
  struct Quiet_Case {
    const char *pszName;
    std::string strBody;
    std::map<std::string, std::string> mapEnv;
  };
  const std::vector<Quiet_Case> vCases = {
      {"open", "act=open&file_path=/docs/a.txt", {}},
      {"list", "act=list&file_path=/docs", {}},
      {"no action", "file_path=/docs/a.txt", {}},
      {"save, log off",
       Save_Body("/docs/b.txt", "b", "UTF-8", ""),
       {{"TEXT_EDITOR_SAVE_LOG", "off"}}},
  };
  for (const Quiet_Case &tCase : vCases) {
    SCOPED_TRACE(tCase.pszName);
    Request oRequest;
    oRequest.strBody = tCase.strBody;
    oRequest.mapExtraEnv = tCase.mapEnv;
    const Reply oReply = sandbox::Run_Cgi(oRequest);
    ASSERT_EQ(oReply.iExitStatus, 0);
    EXPECT_EQ(Received().size(), 0u) << oReply.strBody;
  }
  // The save with the log off did take place, so its silence does not come from a failed request.
  EXPECT_EQ(sandbox::Read_File("/volume1/docs/b.txt"), "b");
}

}  // namespace

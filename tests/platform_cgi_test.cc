// The CGI layer as the program sees it: each case runs in a child process
// with a CGI environment of its own and the body on standard input, and
// reports through standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/cgi.h"
#include "platform/json.h"
#include "tests/sanitizer.h"

namespace {

using Env = std::vector<std::pair<const char *, std::string>>;

const char kHeader[] = "Content-Type: application/json; charset=UTF-8\r\n\r\n";

// Runs fnRequest in a child whose environment is exactly oEnv and whose
// standard input holds strInput; returns its standard output.
std::string Run_In_Child(const Env &oEnv, const std::string &strInput,
                         const std::function<void()> &fnRequest) {
  const char *pszTmp = getenv("TMPDIR");
  std::string strBodyPath = std::string(pszTmp != nullptr ? pszTmp : "/tmp") + "/cgi-body.XXXXXX";
  int fdBody = mkstemp(&strBodyPath[0]);
  EXPECT_GE(fdBody, 0);
  unlink(strBodyPath.c_str());
  EXPECT_EQ(write(fdBody, strInput.data(), strInput.size()), static_cast<ssize_t>(strInput.size()));
  lseek(fdBody, 0, SEEK_SET);
  int afdOut[2];
  EXPECT_EQ(pipe(afdOut), 0);
  fflush(nullptr);
  pid_t idChild = fork();
  if (idChild == 0) {
    clearenv();
    for (const auto &oVar : oEnv) setenv(oVar.first, oVar.second.c_str(), 1);
    dup2(fdBody, STDIN_FILENO);
    dup2(afdOut[1], STDOUT_FILENO);
    close(afdOut[0]);
    fnRequest();
    fflush(stdout);
    _exit(0);
  }
  close(fdBody);
  close(afdOut[1]);
  std::string strOut;
  char szChunk[4096];
  ssize_t nRead = 0;
  while ((nRead = read(afdOut[0], szChunk, sizeof(szChunk))) > 0) {
    strOut.append(szChunk, static_cast<size_t>(nRead));
  }
  close(afdOut[0]);
  int iStatus = 0;
  EXPECT_EQ(waitpid(idChild, &iStatus, 0), idChild);
  EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
  return strOut;
}

void Print_Param(const char *pszName) {
  const char *pszValue = Kestrix_Cgi_Get_Param(pszName);
  printf("%s=%s\n", pszName, pszValue != nullptr ? pszValue : "(absent)");
}

Env Post(const std::string &strBody, const std::string &strQuery) {
  return {{"REQUEST_METHOD", "POST"},
          {"QUERY_STRING", strQuery},
          {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
          {"CONTENT_LENGTH", std::to_string(strBody.size())}};
}

TEST(CgiTest, HeaderComesFirstAndOnlyWhenAsked) {
  EXPECT_EQ(Run_In_Child(Post("", ""), "",
                         [] {
                           Kestrix_Cgi_Init(1, 1);
                           printf("{}");
                         }),
            std::string(kHeader) + "{}");
  EXPECT_EQ(Run_In_Child(Post("", ""), "",
                         [] {
                           Kestrix_Cgi_Init(1, 0);
                           printf("{}");
                         }),
            "{}");
}

TEST(CgiTest, ParametersFromBodyThenQueryAndNulMakesAValueAbsent) {
  const std::string strBody =
      "file_path=%2Fdocs%2Fa.txt%00.jpg&act=open&content=YWJj%2B%2F%3D%3D&encoding=";
  std::string strOut = Run_In_Child(Post(strBody, "act=save&encoding=UTF-8&keep=1"), strBody, [] {
    printf("init=%d\n", Kestrix_Cgi_Init(1, 0));
    for (const char *pszName : {"file_path", "act", "content", "encoding", "keep", "missing"}) {
      Print_Param(pszName);
    }
  });
  EXPECT_EQ(strOut,
            "init=0\nfile_path=(absent)\nact=open\ncontent=YWJj+/==\nencoding=\nkeep=1\n"
            "missing=(absent)\n");
}

TEST(CgiTest, IncompleteBodyLeavesTheQueryString) {
  Env oEnv = Post("act=save", "act=open&file_path=/docs/a.txt");
  oEnv.back().second = "100";  // more than is sent
  std::string strOut = Run_In_Child(oEnv, "act=save&content=eA%3D%3D", [] {
    printf("init<0=%d\n", Kestrix_Cgi_Init(1, 0) < 0);
    for (const char *pszName : {"act", "file_path", "content"}) Print_Param(pszName);
  });
  EXPECT_EQ(strOut, "init<0=1\nact=open\nfile_path=/docs/a.txt\ncontent=(absent)\n");
}

// A FastCGI wrapper writes the whole body before it reads the reply, so a
// body the program does not use must still be read to its end; a request
// that sends no body leaves standard input alone.
TEST(CgiTest, UnusedBodyIsReadToItsEnd) {
  const std::string strForm = "act=open&file_path=/docs/a.txt";
  const std::string strLarge(300000, 'x');
  struct Case {
    const char *pszName;
    Env oEnv;
    std::string strInput;
    std::string strOut;  // init result, act, bytes of standard input read
  };
  const std::vector<Case> vecCases = {
      {"used body, more input after it", Post(strForm, ""), strForm + "&act=save",
       "init=0 act=open read=30\n"},
      {"unknown media type",
       {{"REQUEST_METHOD", "POST"},
        {"QUERY_STRING", "act=open"},
        {"CONTENT_TYPE", "text/plain"},
        {"CONTENT_LENGTH", "300000"}},
       strLarge,
       "init=-22 act=open read=300000\n"},
      {"unknown media type, more input after it",
       {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", "1000"}},
       strLarge,
       "init=-22 act=(absent) read=1000\n"},
      {"no length (a chunked body)",
       {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/x-www-form-urlencoded"}},
       strForm + "&" + strLarge,
       "init=-22 act=(absent) read=300031\n"},
      {"no length and no body",
       {{"REQUEST_METHOD", "POST"},
        {"QUERY_STRING", "act=open"},
        {"CONTENT_TYPE", "application/x-www-form-urlencoded"}},
       "",
       "init=0 act=open read=0\n"},
      {"length past the limit",
       {{"REQUEST_METHOD", "POST"},
        {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
        {"CONTENT_LENGTH", "999999999999"}},
       strLarge,
       "init=-27 act=(absent) read=300000\n"},
      {"short body", Post(strLarge, ""), strForm, "init=-5 act=(absent) read=30\n"},
      {"GET with a body",
       {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "act=open"}, {"CONTENT_LENGTH", "300000"}},
       strLarge,
       "init=0 act=open read=300000\n"},
      {"GET without one",
       {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "act=open"}},
       strLarge,
       "init=0 act=open read=0\n"},
  };
  for (const Case &oCase : vecCases) {
    std::string strOut = Run_In_Child(oCase.oEnv, oCase.strInput, [] {
      int iInit = Kestrix_Cgi_Init(1, 0);
      const char *pszAct = Kestrix_Cgi_Get_Param("act");
      printf("init=%d act=%s read=%lld\n", iInit, pszAct != nullptr ? pszAct : "(absent)",
             static_cast<long long>(lseek(STDIN_FILENO, 0, SEEK_CUR)));
    });
    EXPECT_EQ(strOut, oCase.strOut) << oCase.pszName;
  }
}

TEST(CgiTest, BooleanParameters) {
  const std::string strQuery = "a=1&b=2&c=true&d=false&e=-1&f=&g=yes&h=1%00&i=+1&j=%2B1";
  std::string strOut =
      Run_In_Child({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", strQuery}}, "", [] {
        Kestrix_Cgi_Init(1, 0);
        for (const char *pszName : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "absent"}) {
          int iValue = 77;
          int iRet = Kestrix_Cgi_Get_Boolean_Param(pszName, &iValue);
          printf("%s:%d:%d ", pszName, iRet == 0 ? 0 : 1, iValue);
        }
      });
  // "+1" in a query string is " 1", not a number; "%2B1" is "+1".
  EXPECT_EQ(strOut,
            "a:0:1 b:0:2 c:0:1 d:0:0 e:0:-1 f:1:77 g:1:77 h:1:77 i:1:77 j:0:1 "
            "absent:1:77 ");
}

TEST(CgiTest, SessionNeedsAKnownAccountOtherThanRoot) {
  std::string strOther;
  for (const char *pszCandidate : {"nobody", "daemon", "bin"}) {
    struct passwd *ptUser = getpwnam(pszCandidate);
    if (ptUser != nullptr && ptUser->pw_uid != 0) {
      strOther = pszCandidate;
      break;
    }
  }
  struct Case {
    const char *pszUser;  // null: unset
    bool bSession;
  } aCases[] = {
      {nullptr, false},
      {"", false},
      {"root", false},
      {"no-such-account-here", false},
      {strOther.empty() ? nullptr : strOther.c_str(), !strOther.empty()},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszUser != nullptr ? tCase.pszUser : "(unset)");
    Env oEnv = {{"REQUEST_METHOD", "GET"}};
    if (tCase.pszUser != nullptr) oEnv.emplace_back("REMOTE_USER", tCase.pszUser);
    std::string strOut = Run_In_Child(oEnv, "", [] {
      Kestrix_Cgi_Init(1, 0);
      printf("%d|%s|%d", Kestrix_Cgi_Revive_Session(0) == 0 ? 1 : 0, Kestrix_Cgi_Get_User(),
             Kestrix_Cgi_Get_User_Auth_Type());
    });
    EXPECT_EQ(strOut, std::string(tCase.bSession ? "1" : "0") + "|" +
                          (tCase.pszUser != nullptr ? tCase.pszUser : "") + "|1");
  }
}

TEST(CgiTest, RequestIsReadOnceAndItsTextsStay) {
  const std::string strBody = "a=1";
  std::string strOut = Run_In_Child(Post(strBody, ""), strBody, [] {
    int iFirst = Kestrix_Cgi_Init(1, 0);
    const char *pszBefore = Kestrix_Cgi_Get_Param("a");
    int iSecond = Kestrix_Cgi_Init(1, 0);
    printf("%d %d %d %s", iFirst, iSecond, pszBefore == Kestrix_Cgi_Get_Param("a"), pszBefore);
  });
  EXPECT_EQ(strOut, "0 0 1 1");
}

// A taken value is the caller's to rewrite: the name then counts as absent
// (a query-string value of the same name does not take its place), and its
// tail's whole pages go back to the system while the bytes kept, the value's
// NUL and the parameter after it stay. Small bodies live on the heap, large
// ones in a mapping of their own.
TEST(CgiTest, TakenValueIsTheCallersAndItsTailIsGivenBack) {
  const long cbPage = sysconf(_SC_PAGESIZE);
  for (size_t cbValue : {size_t{10}, size_t{5} * 4096 + 123, size_t{3} << 20}) {
    SCOPED_TRACE(cbValue);
    std::string strValue(cbValue, 'v');
    for (size_t i = 0; i < cbValue; ++i) strValue[i] = static_cast<char>('a' + i % 26);
    const std::string strBody = "content=" + strValue + "&after=tail";
    const size_t cbKeep = cbValue / 3;
    std::string strOut = Run_In_Child(Post(strBody, "content=query"), strBody, [&] {
      Kestrix_Cgi_Init(1, 0);
      const char *pszBefore = Kestrix_Cgi_Get_Param("content");
      size_t cbTaken = 0;
      char *pTaken = Kestrix_Cgi_Take_Param("content", &cbTaken);
      size_t cbAgain = 0;
      printf("same %d, length %d, again %d, absent %d, missing %d\n", pTaken == pszBefore,
             cbTaken == cbValue, Kestrix_Cgi_Take_Param("content", &cbAgain) == nullptr,
             Kestrix_Cgi_Get_Param("content") == nullptr,
             Kestrix_Cgi_Take_Param("nothing", &cbAgain) == nullptr);
      if (pTaken == nullptr) return;
      pTaken[0] = 'X';
      Kestrix_Cgi_Release_Taken_Tail(pTaken, cbTaken, cbKeep);
      const bool bKept = pTaken[0] == 'X' &&
                         memcmp(pTaken + 1, strValue.data() + 1, cbKeep > 0 ? cbKeep - 1 : 0) == 0;
      // Resident pages of the tail's whole pages, which must be none.
      const uintptr_t iStart = (reinterpret_cast<uintptr_t>(pTaken) + cbKeep + cbPage - 1) &
                               ~static_cast<uintptr_t>(cbPage - 1);
      const uintptr_t iEnd =
          (reinterpret_cast<uintptr_t>(pTaken) + cbTaken) & ~static_cast<uintptr_t>(cbPage - 1);
      size_t nResident = 0;
      if (iEnd > iStart) {
        std::vector<unsigned char> vecPages((iEnd - iStart) / cbPage);
        if (mincore(reinterpret_cast<void *>(iStart), iEnd - iStart, vecPages.data()) != 0) {
          nResident = vecPages.size();
        }
        for (unsigned char c : vecPages) nResident += c & 1;
      }
      const char *pszAfter = Kestrix_Cgi_Get_Param("after");
      printf("kept %d, nul %d, after %s, resident %zu\n", bKept, pTaken[cbTaken] == '\0',
             pszAfter != nullptr ? pszAfter : "(absent)", nResident);
    });
    EXPECT_EQ(strOut,
              "same 1, length 1, again 1, absent 1, missing 1\n"
              "kept 1, nul 1, after tail, resident 0\n");
  }
}

}  // namespace

// The reply's strings are written by the layer's own string writer; the text
// must be exactly json-c's own plain form, for every byte.
TEST(JsonTest, StringsAreWrittenAsJsonCWritesThem) {
  std::mt19937 oRandom(7);
  std::vector<std::string> vTexts = {
      "",           "plain",       "a/b",
      "\"quoted\"", "back\\slash", std::string("\x01\x1f\x7f\x80\xff\b\f\n\r\t", 10)};
  std::string strAllBytes;
  for (int c = 1; c < 256; ++c) strAllBytes += static_cast<char>(c);
  vTexts.push_back(strAllBytes);
  for (int i = 0; i < 200; ++i) {
    std::string strText(oRandom() % 100, '\0');
    for (char &c : strText) c = static_cast<char>(1 + oRandom() % 255);
    vTexts.push_back(strText);
  }
  for (const std::string &strText : vTexts) {
    RAIIful_Json ojReply;
    ojReply.ptr = Json_Dict_Init();
    Json_Dict_Add_Bool(ojReply.ptr, "success", 1);
    Json_Dict_Add_Str(ojReply.ptr, "content", strText.c_str());

    json_object *ptPlain = json_object_new_object();
    json_object_object_add(ptPlain, "success", json_object_new_boolean(1));
    json_object_object_add(ptPlain, "content", json_object_new_string(strText.c_str()));
    EXPECT_STREQ(Json_To_String(ojReply.ptr),
                 json_object_to_json_string_ext(
                     ptPlain, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
    json_object_put(ptPlain);
  }
}

// Without memory for a member, or for the whole text, an object has no text
// at all: never one with a member missing, cut short or emptied. The child
// caps its address space a little above what it uses.
TEST(JsonTest, OutOfMemoryGivesNoTextRatherThanAPartOne) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer needs an uncapped address space";
  std::string strOut = Run_In_Child({}, "", [] {
    const std::string strLarge(64 << 20, 'x');
    const std::string strMedium(8 << 20, 'y');
    RAIIful_Json ojAdd;
    ojAdd.ptr = Json_Dict_Init();
    Json_Dict_Add_Bool(ojAdd.ptr, "success", 1);
    RAIIful_Json ojWrite;
    ojWrite.ptr = Json_Dict_Init();
    Json_Dict_Add_Bool(ojWrite.ptr, "success", 1);
    Json_Dict_Add_Str(ojWrite.ptr, "content", strMedium.c_str());
    Json_Dict_Add_Str(ojWrite.ptr, "encoding", "UTF-8");

    long nPages = 0;
    FILE *pfStatm = fopen("/proc/self/statm", "r");
    if (pfStatm == nullptr || fscanf(pfStatm, "%ld", &nPages) != 1) return;
    fclose(pfStatm);
    const rlim_t cbCap = static_cast<rlim_t>(nPages) * sysconf(_SC_PAGESIZE) + (4 << 20);
    const struct rlimit tCap = {cbCap, cbCap};
    if (setrlimit(RLIMIT_AS, &tCap) != 0) return;

    // The 64 MiB copy of the text cannot be made; the 8 MiB text cannot be
    // written.
    Json_Dict_Add_Str(ojAdd.ptr, "content", strLarge.c_str());
    Json_Dict_Add_Str(ojAdd.ptr, "encoding", "UTF-8");
    const char *pszAdd = Json_To_String(ojAdd.ptr);
    const char *pszWrite = Json_To_String(ojWrite.ptr);
    printf("%s|%s", pszAdd != nullptr ? pszAdd : "null", pszWrite != nullptr ? "text" : "null");
  });
  EXPECT_EQ(strOut, "null|null");
}

// Hostile requests, end to end: each one gets the reply it must get, and the
// whole tree of volumes (plus /tmp/outside and the account files) is compared
// before and after, so that a refused request provably changed nothing and an
// accepted one changed exactly the file it names.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/sandbox.h"
#include "tests/sanitizer.h"

namespace {

using sandbox::Base64;
using sandbox::Error;
using sandbox::kHeader;
using sandbox::kSuccess;
using sandbox::Open_Reply;
using sandbox::Reply;
using sandbox::Request;
using sandbox::Url_Encode;

const char kSessionError[] = "{ \"success\": false, \"error_code\": 5000 }\n";
const char kActionError[] = "{ \"success\": false, \"error_code\": 5302 }\n";

// ------------------------------------------------------------------ the tree

// path -> what it is: type, mode, owner, and its bytes or link target.
using Tree = std::map<std::string, std::string>;

void Walk(const std::string &strPath, Tree &mapTree) {
  struct stat tStat;
  if (lstat(strPath.c_str(), &tStat) != 0) return;
  char szMeta[64];
  snprintf(szMeta, sizeof szMeta, " %o %u:%u ", static_cast<unsigned>(tStat.st_mode),
           static_cast<unsigned>(tStat.st_uid), static_cast<unsigned>(tStat.st_gid));
  std::string strDesc = szMeta;
  if (S_ISREG(tStat.st_mode)) {
    strDesc = "file" + strDesc + sandbox::Read_File(strPath);
  } else if (S_ISLNK(tStat.st_mode)) {
    char szTarget[4096];
    ssize_t cbTarget = readlink(strPath.c_str(), szTarget, sizeof szTarget);
    strDesc = "link" + strDesc + std::string(szTarget, cbTarget > 0 ? cbTarget : 0);
  } else if (S_ISDIR(tStat.st_mode)) {
    strDesc = "dir" + strDesc;
  } else {
    strDesc = "other" + strDesc;
  }
  mapTree[strPath] = strDesc;
  if (!S_ISDIR(tStat.st_mode)) return;
  std::string strList = sandbox::List_Dir(strPath);
  size_t idxStart = 0;
  while (idxStart < strList.size()) {
    size_t idxEnd = strList.find(' ', idxStart);
    if (idxEnd == std::string::npos) idxEnd = strList.size();
    Walk(strPath + "/" + strList.substr(idxStart, idxEnd - idxStart), mapTree);
    idxStart = idxEnd + 1;
  }
}

Tree Snapshot() {
  Tree mapTree;
  for (const char *pszRoot :
       {"/volume1", "/volume2", sandbox::kOutsideDir, "/etc/passwd", "/etc/group"}) {
    Walk(pszRoot, mapTree);
  }
  return mapTree;
}

// Short form of a description for failure messages.
std::string Brief(const std::string &strDesc) {
  return strDesc.size() <= 120
             ? strDesc
             : strDesc.substr(0, 120) + "... (" + std::to_string(strDesc.size()) + " bytes)";
}

// Files that a case must leave holding the given bytes; everything else in the
// tree must stay exactly as it was.
using Written = std::map<std::string, std::string>;

void Expect_Only_Written(Tree mapBefore, Tree mapAfter, const Written &mapWritten) {
  for (const auto &[strPath, strContent] : mapWritten) {
    struct stat tStat;
    if (lstat(strPath.c_str(), &tStat) != 0 || !S_ISREG(tStat.st_mode)) {
      ADD_FAILURE() << strPath << " is not a regular file after the request";
    } else {
      std::string strActual = sandbox::Read_File(strPath);
      EXPECT_TRUE(strActual == strContent)
          << strPath << " holds " << Brief(strActual) << ", expected " << Brief(strContent);
    }
    mapBefore.erase(strPath);
    mapAfter.erase(strPath);
  }
  for (const auto &[strPath, strDesc] : mapBefore) {
    auto itAfter = mapAfter.find(strPath);
    if (itAfter == mapAfter.end()) {
      ADD_FAILURE() << "removed: " << strPath;
    } else if (itAfter->second != strDesc) {
      ADD_FAILURE() << "changed: " << strPath << ": " << Brief(strDesc) << " -> "
                    << Brief(itAfter->second);
    }
  }
  for (const auto &[strPath, strDesc] : mapAfter) {
    if (mapBefore.count(strPath) == 0)
      ADD_FAILURE() << "added: " << strPath << " " << Brief(strDesc);
  }
}

// Runs one request and checks its reply and the tree.
void Check_Request(const Request &oRequest, const std::string &strExpected,
                   const Written &mapWritten = {}) {
  Tree mapBefore = Snapshot();
  Reply oReply = sandbox::Run_Cgi(oRequest);
  EXPECT_FALSE(oReply.bTimedOut);
  EXPECT_EQ(oReply.iExitStatus, 0);
  EXPECT_EQ(oReply.strHeader, kHeader);
  EXPECT_EQ(Brief(oReply.strBody), Brief(strExpected));
  EXPECT_EQ(oReply.strStderr, "");
  Expect_Only_Written(mapBefore, Snapshot(), mapWritten);
}

// ------------------------------------------------------------------ requests

Request Post(const std::string &strBody, const char *pszUser = "alice") {
  Request oRequest;
  oRequest.strBody = strBody;
  oRequest.strUser = pszUser;
  oRequest.iTimeoutSeconds = 20;
  return oRequest;
}

// act=save of strText in UTF-8 onto a raw (already encoded) file_path.
std::string Save_Body(const std::string &strRawPath, const std::string &strText,
                      const std::string &strExtra = "") {
  return "act=save&file_path=" + strRawPath +
         "&encoding=UTF-8&content=" + Url_Encode(Base64(strText)) + strExtra;
}

std::string Open_Body(const std::string &strRawPath) {
  return "act=open&encoding=UTF-8&file_path=" + strRawPath;
}

// The fixture every case starts from: a file in each share, one outside the
// volumes, and symbolic links in [docs] that point inside and outside it.
class HostileTest : public testing::Test {
 protected:
  void SetUp() override {
    sandbox::Reset();
    sandbox::Write_File("/volume1/docs/a.txt", "docs a", 0666);
    mkdir("/volume1/docs/sub", 0777);
    sandbox::Write_File("/volume1/public/p.txt", "public p", 0666);
    sandbox::Write_File("/volume1/private/secret.txt", "alice secret", 0600, sandbox::kAlice.idUser,
                        sandbox::kAlice.idGroup);
    sandbox::Write_File("/volume1/locked/l.txt", "locked l", 0666);
    sandbox::Write_File("/volume2/acl/v.txt", "acl v", 0666);
    sandbox::Write_File("/tmp/outside/victim.txt", "outside victim", 0666);
    for (const auto &[pszLink, pszTarget] : std::map<const char *, const char *>{
             {"/volume1/docs/inside", "a.txt"},
             {"/volume1/docs/sub/up", ".."},
             {"/volume1/docs/sub/upup", "../.."},
             {"/volume1/docs/to-public", "/volume1/public"},
             {"/volume1/docs/to-private", "../private"},
             {"/volume1/docs/to-secret", "/volume1/private/secret.txt"},
             {"/volume1/docs/to-outside", "/tmp/outside"},
             {"/volume1/docs/to-victim", "/tmp/outside/victim.txt"},
             {"/volume1/docs/to-passwd", "/etc/passwd"},
             {"/volume1/docs/to-root", "/"},
             {"/volume1/docs/dangling-out", "/tmp/outside/not-yet.txt"},
             {"/volume1/docs/chain1", "chain2"},
             {"/volume1/docs/chain2", "/volume1/private"},
         }) {
      ASSERT_EQ(symlink(pszTarget, pszLink), 0) << pszLink;
    }
  }

  struct PathCase {
    const char *pszUser;
    std::string strBody;
    std::string strExpected;
    Written mapWritten;
  };

  // Runs each case from the fixture's state with what fnExtra adds to it.
  void Check_Path_Cases_With(const std::function<void()> &fnExtra,
                             const std::vector<PathCase> &vecCases) {
    for (const PathCase &tCase : vecCases) {
      SetUp();
      fnExtra();
      Check_Path_Cases({tCase});
    }
  }

  // Runs each case from the fixture's state: a case that wrote a file is
  // undone before the next one.
  void Check_Path_Cases(const std::vector<PathCase> &vecCases) {
    for (const PathCase &tCase : vecCases) {
      SCOPED_TRACE(std::string(tCase.pszUser) + " " + Brief(tCase.strBody));
      Check_Request(Post(tCase.strBody, tCase.pszUser), tCase.strExpected, tCase.mapWritten);
      if (!tCase.mapWritten.empty()) SetUp();
    }
  }
};

// ------------------------------------------------------------- body framing

// The body holds a complete save; act=save comes from the query string. A
// body that is read whole saves the file; one that must not be read leaves
// the handler with no file_path at all.
TEST_F(HostileTest, BodyThatCannotBeReadWholeIsNotUsed) {
  const std::string strBody = sandbox::Form(
      {{"file_path", "/docs/new.txt"}, {"encoding", "UTF-8"}, {"content", Base64("new text")}});
  const std::string strSize = std::to_string(strBody.size());
  // Decimal sum of a big number and the body's size, for lengths that wrap
  // around to the real size when parsed into a fixed-width integer.
  auto Plus_Size = [&](std::string strBig) {
    size_t cbCarry = strBody.size();
    for (size_t i = strBig.size(); i-- > 0 && cbCarry > 0;) {
      cbCarry += static_cast<size_t>(strBig[i] - '0');
      strBig[i] = static_cast<char>('0' + cbCarry % 10);
      cbCarry /= 10;
    }
    return strBig;
  };
  const Written kNew = {{"/volume1/docs/new.txt", "new text"}};
  struct Case {
    const char *pszName;
    const char *pszMethod;
    std::optional<std::string> strContentLength;  // nullopt: the body's size; "": unset
    std::string strExpected;
    Written mapWritten;
  } aCases[] = {
      {"length right (the control case)", "POST", std::nullopt, kSuccess, kNew},
      {"length unset", "POST", "", Error(5302, "file"), {}},
      {"length zero", "POST", "0", Error(5302, "file"), {}},
      {"length -1", "POST", "-1", Error(5302, "file"), {}},
      {"length minus the size", "POST", "-" + strSize, Error(5302, "file"), {}},
      {"length not a number", "POST", "abc", Error(5302, "file"), {}},
      {"length with trailing text", "POST", strSize + "abc", Error(5302, "file"), {}},
      {"length in hexadecimal", "POST", "0x" + strSize, Error(5302, "file"), {}},
      {"length as a float", "POST", strSize + ".5", Error(5302, "file"), {}},
      {"length one byte more than the body",
       "POST",
       std::to_string(strBody.size() + 1),
       Error(5302, "file"),
       {}},
      {"length far beyond the body", "POST", "200000000", Error(5302, "file"), {}},
      {"length one byte over the limit", "POST", "268435457", Error(5302, "file"), {}},
      {"length 2^32 + size", "POST", Plus_Size("4294967296"), Error(5302, "file"), {}},
      {"length 2^64 + size", "POST", Plus_Size("18446744073709551616"), Error(5302, "file"), {}},
      {"length of 40 digits", "POST", std::string(40, '9'), Error(5302, "file"), {}},
      {"GET with a body", "GET", std::nullopt, Error(5302, "file"), {}},
      {"PUT with a body", "PUT", std::nullopt, Error(5302, "file"), {}},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszName);
    Request oRequest = Post(strBody);
    oRequest.strMethod = tCase.pszMethod;
    oRequest.strQuery = "act=save";
    oRequest.strContentLength = tCase.strContentLength;
    Check_Request(oRequest, tCase.strExpected, tCase.mapWritten);
    SetUp();
  }
}

std::string Form_Part(const std::string &strBoundary, const std::string &strName,
                      const std::string &strValue) {
  return "--" + strBoundary + "\r\nContent-Disposition: form-data; name=\"" + strName +
         "\"\r\n\r\n" + strValue + "\r\n";
}

std::string Multipart_Save(const std::string &strBoundary, const std::string &strPath,
                           const std::string &strText, bool bClosed = true) {
  return Form_Part(strBoundary, "act", "save") + Form_Part(strBoundary, "file_path", strPath) +
         Form_Part(strBoundary, "encoding", "UTF-8") +
         Form_Part(strBoundary, "content", Base64(strText)) +
         (bClosed ? "--" + strBoundary + "--\r\n" : "");
}

TEST_F(HostileTest, GarbageAndBrokenMultipartBodiesAreAnsweredCleanly) {
  std::mt19937 oRandom(20240611);
  std::string strGarbage(256 * 1024, '\0');
  for (char &c : strGarbage) c = static_cast<char>(oRandom() & 0xFF);
  const std::string strLongest(70, 'L');  // the most RFC 2046 allows
  const std::string strHuge(60000, 'B');
  const std::string strForm = "application/x-www-form-urlencoded";
  const std::string strMultipart = "multipart/form-data; boundary=";
  const std::string strGood = Multipart_Save("xyz", "/docs/new.txt", "multipart text");
  const Written kNew = {{"/volume1/docs/new.txt", "multipart text"}};
  // The multipart bodies carry their own act, so a body that is not used
  // leaves the request without one; the garbage bodies get act=save from the
  // query string, so that the save handler has to deal with them.
  struct Case {
    const char *pszName;
    const char *pszQuery;
    std::string strContentType;
    std::string strBody;
    std::string strExpected;
    Written mapWritten;
  } aCases[] = {
      {"binary garbage as a form", "act=save", strForm, strGarbage, Error(5302, "file"), {}},
      {"binary garbage as multipart",
       "act=save",
       strMultipart + "xyz",
       strGarbage,
       Error(5302, "file"),
       {}},
      {"garbage after a form parameter",
       "act=save",
       strForm,
       "file_path=%2Fdocs%2Fgarbage.txt&" + strGarbage,
       Error(5302, "encoding"),
       {}},
      {"garbage inside a multipart part",
       "act=save",
       strMultipart + "xyz",
       Form_Part("xyz", "file_path", "/docs/garbage.txt") + Form_Part("xyz", "encoding", "UTF-8") +
           Form_Part("xyz", "content", strGarbage) + "--xyz--\r\n",
       Error(5302, "content"),
       {}},
      {"multipart (the control case)", "", strMultipart + "xyz", strGood, kSuccess, kNew},
      {"multipart without boundary", "", "multipart/form-data", strGood, kActionError, {}},
      {"multipart with an empty boundary", "", strMultipart, strGood, kActionError, {}},
      {"multipart with another boundary", "", strMultipart + "abc", strGood, kActionError, {}},
      {"multipart without closing delimiter",
       "",
       strMultipart + "xyz",
       Multipart_Save("xyz", "/docs/new.txt", "multipart text", false),
       kActionError,
       {}},
      {"multipart with a 70-byte boundary", "", strMultipart + strLongest,
       Multipart_Save(strLongest, "/docs/new.txt", "multipart text"), kSuccess, kNew},
      {"multipart with a 60000-byte boundary",
       "",
       strMultipart + strHuge,
       Multipart_Save(strHuge, "/docs/new.txt", "multipart text"),
       kActionError,
       {}},
      {"multipart with a 60000-byte boundary, quoted",
       "",
       strMultipart + "\"" + strHuge + "\"",
       Multipart_Save(strHuge, "/docs/new.txt", "multipart text"),
       kActionError,
       {}},
      {"multipart cut inside a 60000-byte boundary",
       "",
       strMultipart + strHuge,
       Multipart_Save(strHuge, "/docs/new.txt", "multipart text").substr(0, 200000),
       kActionError,
       {}},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszName);
    Request oRequest = Post(tCase.strBody);
    oRequest.strQuery = tCase.pszQuery;
    oRequest.strContentType = tCase.strContentType;
    Check_Request(oRequest, tCase.strExpected, tCase.mapWritten);
    SetUp();
  }
}

// The save's own parameters come in the query string, the content in a body
// that is not read whole: the query's empty content must not be stored.
TEST_F(HostileTest, SaveWhoseBodyWasNotReadWholeWritesNothing) {
  const std::string strQuery =
      "act=save&file_path=%2Fdocs%2Fa.txt&encoding=UTF-8&force_save=1&content=";
  const std::string strBody = "content=" + Url_Encode(Base64("body text"));
  const std::string strMultipart = "multipart/form-data; boundary=xyz";
  const std::string strParts = Form_Part("xyz", "content", Base64("body text"));
  struct Case {
    const char *pszName;
    std::string strContentType;
    std::string strBody;
    std::optional<std::string> strContentLength;  // nullopt: the body's size
    std::string strExpected;
    Written mapWritten;
  } aCases[] = {
      {"body read whole (the control case)",
       "application/x-www-form-urlencoded",
       strBody,
       std::nullopt,
       kSuccess,
       {{"/volume1/docs/a.txt", "body text"}}},
      {"length 1000 bytes more than the body",
       "application/x-www-form-urlencoded",
       strBody,
       std::to_string(strBody.size() + 1000),
       Error(5302, "content"),
       {}},
      {"length over the limit",
       "application/x-www-form-urlencoded",
       strBody,
       "268435457",
       Error(5302, "content"),
       {}},
      {"length not a number",
       "application/x-www-form-urlencoded",
       strBody,
       "12x",
       Error(5302, "content"),
       {}},
      {"no length, body sent",
       "application/x-www-form-urlencoded",
       strBody,
       "",
       Error(5302, "content"),
       {}},
      {"no length and no body: the query is the whole request",
       "application/x-www-form-urlencoded",
       "",
       "",
       kSuccess,
       {{"/volume1/docs/a.txt", ""}}},
      {"multipart without closing delimiter",
       strMultipart,
       strParts,
       std::nullopt,
       Error(5302, "content"),
       {}},
      {"multipart (the control case)",
       strMultipart,
       strParts + "--xyz--\r\n",
       std::nullopt,
       kSuccess,
       {{"/volume1/docs/a.txt", "body text"}}},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszName);
    Request oRequest = Post(tCase.strBody);
    oRequest.strQuery = strQuery;
    oRequest.strContentType = tCase.strContentType;
    oRequest.strContentLength = tCase.strContentLength;
    Check_Request(oRequest, tCase.strExpected, tCase.mapWritten);
    SetUp();
  }
}

TEST_F(HostileTest, RepeatedParametersTakeTheFirstAndTheBodyBeforeTheQuery) {
  const std::string strContentA = Url_Encode(Base64("first text"));
  const std::string strContentB = Url_Encode(Base64("second text"));
  struct Case {
    const char *pszName;
    std::string strQuery;
    std::string strBody;
    std::string strExpected;
    Written mapWritten;
  } aCases[] = {
      {"file_path twice",
       "",
       "act=save&file_path=%2Fdocs%2Ffirst.txt&file_path=%2Fpublic%2Fsecond.txt&encoding=UTF-8"
       "&content=" +
           strContentA,
       kSuccess,
       {{"/volume1/docs/first.txt", "first text"}}},
      {"file_path empty first",
       "",
       "act=save&file_path=&file_path=%2Fdocs%2Fsecond.txt&encoding=UTF-8&content=" + strContentA,
       Error(5052, "abs path"),
       {}},
      {"content twice",
       "",
       "act=save&file_path=%2Fdocs%2Fnew.txt&encoding=UTF-8&content=" + strContentA +
           "&content=" + strContentB,
       kSuccess,
       {{"/volume1/docs/new.txt", "first text"}}},
      {"act twice",
       "",
       "act=open&act=save&file_path=%2Fdocs%2Fa.txt&encoding=UTF-8",
       Open_Reply("docs a"),
       {}},
      {"force_save 0 then 1",
       "",
       "act=save&file_path=%2Fdocs%2Fa.txt&encoding=UTF-8&content=" + strContentA +
           "&force_save=0&force_save=1",
       Error(5008, "exists"),
       {}},
      {"body file_path before the query's",
       "file_path=%2Fpublic%2Fq.txt&act=open",
       "act=save&file_path=%2Fdocs%2Fbody.txt&encoding=UTF-8&content=" + strContentA,
       kSuccess,
       {{"/volume1/docs/body.txt", "first text"}}},
      {"body force_save before the query's",
       "force_save=1",
       "act=save&file_path=%2Fdocs%2Fa.txt&encoding=UTF-8&force_save=0&content=" + strContentA,
       Error(5008, "exists"),
       {}},
      {"query fills what the body lacks",
       "encoding=UTF-8&file_path=%2Fpublic%2Fp.txt",
       "act=save&file_path=%2Fdocs%2Fq.txt&content=" + strContentB,
       kSuccess,
       {{"/volume1/docs/q.txt", "second text"}}},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszName);
    Request oRequest = Post(tCase.strBody);
    oRequest.strQuery = tCase.strQuery;
    Check_Request(oRequest, tCase.strExpected, tCase.mapWritten);
    SetUp();
  }
}

// ------------------------------------------------------------------- paths

TEST_F(HostileTest, TraversalByDotDotPlainOrEncodedIsRefused) {
  std::vector<PathCase> vecCases;
  for (const char *pszPath : {
           "/docs/../public/p.txt",
           "/docs/%2e%2e/public/p.txt",
           "/docs/%2E%2E/public/p.txt",
           "/docs/.%2e/public/p.txt",
           "/docs/..%2fpublic%2fp.txt",
           "%2fdocs%2f..%2fpublic%2fp.txt",
           "/docs/sub/../../public/p.txt",
           "/docs/./../public/p.txt",
           "//docs//..//public/p.txt",
           "/docs/..",
           "/..",
           "/../volume1/public/p.txt",
           "/../../../../etc/passwd",
           "/etc/passwd",
           "/volume1/public/p.txt",
           "/nosuch/p.txt",
           "docs/a.txt/../../public/p.txt",
       }) {
    vecCases.push_back({"alice", Open_Body(pszPath), Error(5052, "abs path"), {}});
    vecCases.push_back(
        {"alice", Save_Body(pszPath, "overwritten", "&force_save=1"), Error(5052, "abs path"), {}});
    vecCases.push_back({"alice",
                        Save_Body(pszPath, "overwritten", "&keep_permission=1&force_save=1"),
                        Error(5052, "abs path"),
                        {}});
  }
  // Percent-decoding happens once: %252e%252e is a name inside the share.
  vecCases.push_back({"alice", Open_Body("/docs/%252e%252e/public/p.txt"), Error(5034, "-2"), {}});
  vecCases.push_back(
      {"alice", Save_Body("/docs/%252e%252e/public/p.txt", "x"), Error(5034, "-2"), {}});
  // A backslash is a character of a name, not a separator.
  vecCases.push_back({"alice", Open_Body("/docs/..%5cpublic%5cp.txt"), Error(5034, "-2"), {}});
  Check_Path_Cases(vecCases);

  // The same through the query string of a GET.
  Request oRequest;
  oRequest.strMethod = "GET";
  oRequest.strQuery = "act=open&file_path=/docs/%2e%2e/public/p.txt";
  oRequest.strContentLength = "";
  Check_Request(oRequest, Error(5052, "abs path"));
}

TEST_F(HostileTest, SymbolicLinksThatLeaveTheShareAreRefused) {
  std::vector<PathCase> vecCases = {
      // Links that stay inside the share work.
      {"alice", Open_Body("/docs/inside"), Open_Reply("docs a"), {}},
      {"alice", Open_Body("/docs/sub/up/a.txt"), Open_Reply("docs a"), {}},
      {"alice",
       Save_Body("/docs/sub/up/made.txt", "made"),
       kSuccess,
       {{"/volume1/docs/made.txt", "made"}}},
  };
  for (const char *pszPath : {
           "/docs/to-public/p.txt",
           "/docs/to-public/new.txt",
           "/docs/to-private/secret.txt",
           "/docs/to-private/new.txt",
           "/docs/to-secret",
           "/docs/to-outside/victim.txt",
           "/docs/to-outside/new.txt",
           "/docs/to-victim",
           "/docs/to-passwd",
           "/docs/to-root/etc/passwd",
           "/docs/to-root/volume1/public/p.txt",
           "/docs/sub/upup/public/p.txt",
           "/docs/sub/upup/docs/../public/p.txt",
           "/docs/chain1/secret.txt",
           "/docs/chain1/new.txt",
           "/docs/dangling-out",
           "/DOCS/to-victim",
       }) {
    for (const char *pszUser : {"alice", "bob"}) {
      vecCases.push_back({pszUser, Open_Body(pszPath), Error(5052, "abs path"), {}});
      vecCases.push_back({pszUser,
                          Save_Body(pszPath, "overwritten", "&force_save=1"),
                          Error(5052, "abs path"),
                          {}});
      vecCases.push_back({pszUser,
                          Save_Body(pszPath, "overwritten", "&force_save=1&keep_permission=1"),
                          Error(5052, "abs path"),
                          {}});
    }
  }
  Check_Path_Cases(vecCases);
}

TEST_F(HostileTest, NulInsideAParameterNeverReachesAnotherFile) {
  // A value that holds a NUL byte cannot be told as a C string without
  // changing its meaning, so it counts as absent: no file is used at all.
  const std::string strContent = Url_Encode(Base64("nul text"));
  Check_Path_Cases({
      {"alice", Open_Body("/docs/a.txt%00/../../public/p.txt"), Error(5302, "file"), {}},
      {"alice", Open_Body("/docs/a.txt%00.png"), Error(5302, "file"), {}},
      {"alice",
       Save_Body("/docs/new.txt%00/../../public/p.txt", "nul text"),
       Error(5302, "file"),
       {}},
      {"alice",
       Save_Body("/docs/to-victim%00", "nul text", "&force_save=1"),
       Error(5302, "file"),
       {}},
      {"alice", Open_Body("%00/docs/a.txt"), Error(5302, "file"), {}},
      {"alice", Save_Body("/%00docs/a.txt", "nul text", "&force_save=1"), Error(5302, "file"), {}},
      {"bob", Open_Body("/private%00/../docs/a.txt"), Error(5302, "file"), {}},
      // The same for the other parameters: nothing is cut short and stored.
      {"alice",
       "act=save&file_path=%2Fdocs%2Fa.txt&force_save=1&encoding=UTF-8&content=" + strContent +
           "%00AAAA",
       Error(5302, "content"),
       {}},
      {"alice",
       "act=save&file_path=%2Fdocs%2Fa.txt&force_save=1&encoding=UTF-8&content=%00%00%00%00",
       Error(5302, "content"),
       {}},
      {"alice",
       "act=save&file_path=%2Fdocs%2Fa.txt&force_save=1&encoding=UTF-8%00&content=" + strContent,
       Error(5302, "encoding"),
       {}},
      {"alice",
       "act=save%00&file_path=%2Fdocs%2Fa.txt&force_save=1&encoding=UTF-8&content=" + strContent,
       kActionError,
       {}},
  });
}

TEST_F(HostileTest, LongPathsAreRefusedOrFailCleanly) {
  // Components of 200 bytes, so that no single name is too long.
  auto Deep_Path = [](size_t cbVirtual) {
    std::string strPath = "/docs";
    while (strPath.size() < cbVirtual) {
      strPath += "/" + std::string(std::min<size_t>(200, cbVirtual - strPath.size() - 1), 'd');
    }
    return strPath;
  };
  // "/volume1/docs" is 8 bytes longer than "/docs"; the buffer holds 4095
  // bytes and the NUL.
  const std::string strFits = Deep_Path(4095 - 8);
  const std::string strTooLong = Deep_Path(4096 - 8);
  const std::string str5000 = "/docs/" + std::string(4994, 'a');
  ASSERT_EQ(str5000.size(), 5000u);
  ASSERT_EQ(strFits.size(), 4087u);
  ASSERT_EQ(strTooLong.size(), 4088u);
  Check_Path_Cases({
      {"alice", Open_Body(str5000), Error(5052, "abs path"), {}},
      {"alice", Save_Body(str5000, "long"), Error(5052, "abs path"), {}},
      {"alice",
       Save_Body(str5000, "long", "&force_save=1&keep_permission=1"),
       Error(5052, "abs path"),
       {}},
      {"alice", Open_Body(Deep_Path(5000)), Error(5052, "abs path"), {}},
      {"alice", Open_Body(strTooLong), Error(5052, "abs path"), {}},
      {"alice", Save_Body(strTooLong, "long"), Error(5052, "abs path"), {}},
      // A path that fits but names missing folders: the temporary file is
      // removed again.
      {"alice", Open_Body(strFits), Error(5034, "-2"), {}},
      {"alice", Save_Body(strFits, "long"), Error(5034, "-2"), {}},
  });
}

// ------------------------------------------------------------ share rights

TEST_F(HostileTest, ShareRightsHoldForEveryWayIn) {
  const std::string strForce = "&force_save=1";
  Check_Path_Cases({
      // invalid users = bob
      {"bob", Open_Body("/locked/l.txt"), Error(5025), {}},
      {"bob", Open_Body("/LOCKED/l.txt"), Error(5025), {}},
      {"bob", Save_Body("/locked/l.txt", "bob was here", strForce), Error(5025), {}},
      {"bob",
       Save_Body("/locked/l.txt", "bob was here", strForce + "&keep_permission=1"),
       Error(5025),
       {}},
      {"bob", Save_Body("/locked/new.txt", "bob was here"), Error(5025), {}},
      {"bob", Save_Body("/Locked/./new.txt", "bob was here", strForce), Error(5025), {}},
      // valid users = alice
      {"bob", Open_Body("/private/secret.txt"), Error(5025), {}},
      {"carol", Open_Body("/private/secret.txt"), Error(5025), {}},
      {"bob", Save_Body("/private/secret.txt", "bob was here", strForce), Error(5025), {}},
      {"carol", Save_Body("/private/new.txt", "carol was here"), Error(5025), {}},
      // read only
      {"alice", Save_Body("/public/p.txt", "alice was here", strForce), Error(5025), {}},
      {"alice", Save_Body("/public/new.txt", "alice was here"), Error(5025), {}},
      {"alice",
       Save_Body("/public/p.txt", "alice was here", strForce + "&keep_permission=1"),
       Error(5025),
       {}},
      // The ones allowed in get in.
      {"alice", Open_Body("/private/secret.txt"), Open_Reply("alice secret"), {}},
      {"carol",
       Save_Body("/locked/l.txt", "carol was here", strForce),
       kSuccess,
       {{"/volume1/locked/l.txt", "carol was here"}}},
  });
}

TEST_F(HostileTest, InvalidUsersByGroup) {
  sandbox::Write_Smb_Conf(sandbox::Default_Smb_Conf() +
                          "[team]\n  path = /volume1/team\n  writable = yes\n"
                          "  invalid users = @editors\n");
  mkdir("/volume1/team", 0777);
  chmod("/volume1/team", 0777);
  sandbox::Write_File("/volume1/team/t.txt", "team t", 0666);
  Check_Path_Cases({
      {"alice", Open_Body("/team/t.txt"), Error(5025), {}},
      {"bob", Save_Body("/team/t.txt", "bob was here", "&force_save=1"), Error(5025), {}},
      {"alice", Save_Body("/team/new.txt", "alice was here"), Error(5025), {}},
      {"carol", Open_Body("/team/t.txt"), Open_Reply("team t"), {}},
  });
}

// ------------------------------------------------------ links, pipes, floods

// A hard link in [docs] to a file of [locked] that bob's uid may read and
// write: reading through it is what Samba allows too, but the barred file is
// never written through it. A save through a temporary file replaces only
// [docs]'s entry; bob's own hard-linked file may be written in place.
TEST_F(HostileTest, HardLinkToABarredFileIsNeverWrittenInPlace) {
  const std::string strKeep = "&force_save=1&keep_permission=1";
  // Each case starts from the fixture with the links made again.
  const std::vector<PathCase> vecCases = {
      {"bob", Open_Body("/docs/hl.txt"), Open_Reply("locked l"), {}},
      {"bob", Save_Body("/docs/hl.txt", "bob was here", strKeep), Error(5025), {}},
      {"bob",
       Save_Body("/docs/hl.txt", "bob was here", "&force_save=1"),
       kSuccess,
       {{"/volume1/docs/hl.txt", "bob was here"}}},
      {"bob",
       Save_Body("/docs/mine.txt", "bob was here", strKeep),
       kSuccess,
       {{"/volume1/docs/mine.txt", "bob was here"}, {"/volume1/docs/mine2.txt", "bob was here"}}},
  };
  for (const PathCase &tCase : vecCases) {
    SetUp();
    ASSERT_EQ(link("/volume1/locked/l.txt", "/volume1/docs/hl.txt"), 0);
    sandbox::Write_File("/volume1/docs/mine.txt", "bob's", 0666, sandbox::kBob.idUser,
                        sandbox::kBob.idGroup);
    ASSERT_EQ(link("/volume1/docs/mine.txt", "/volume1/docs/mine2.txt"), 0);
    Check_Path_Cases({tCase});
  }
}

// A named pipe is never opened for the content: no request waits for a
// writer or a reader.
TEST_F(HostileTest, NamedPipeIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo("/volume1/docs/pipe", 0666), 0);
  Check_Path_Cases({
      {"alice", Open_Body("/docs/pipe"), Error(5034, "-22"), {}},
      {"alice",
       Save_Body("/docs/pipe", "alice was here", "&force_save=1&keep_permission=1"),
       Error(5025),
       {}},
  });
}

// Whether a file exists is told only to a user who may look: one whom the
// share bars, or who may not look into the folder, is refused as any write
// would be, whatever is there.
TEST_F(HostileTest, ExistenceIsToldOnlyToWhoMayLook) {
  mkdir("/volume1/docs/alice-only", 0700);
  ASSERT_EQ(chown("/volume1/docs/alice-only", sandbox::kAlice.idUser, sandbox::kAlice.idGroup), 0);
  sandbox::Write_File("/volume1/docs/alice-only/x.txt", "alice x", 0600, sandbox::kAlice.idUser,
                      sandbox::kAlice.idGroup);
  Check_Path_Cases({
      {"bob", Save_Body("/locked/l.txt", "bob was here"), Error(5025), {}},
      {"bob", Save_Body("/locked/none.txt", "bob was here"), Error(5025), {}},
      {"bob", Save_Body("/private/secret.txt", "bob was here"), Error(5025), {}},
      {"bob", Save_Body("/docs/alice-only/x.txt", "bob was here"), Error(5025), {}},
      {"bob", Save_Body("/docs/alice-only/none.txt", "bob was here"), Error(5025), {}},
      // Who may look is told, as before.
      {"bob", Save_Body("/public/p.txt", "bob was here"), Error(5008, "exists"), {}},
      {"bob", Save_Body("/docs/a.txt", "bob was here"), Error(5008, "exists"), {}},
      {"alice", Save_Body("/docs/alice-only/x.txt", "alice again"), Error(5008, "exists"), {}},
  });
}

// 128 MiB of "a&a&...": the parameters kept are few, so the request costs
// about its body in memory (it gets 1 GiB of address space here) and is
// answered as one without a file_path.
TEST_F(HostileTest, FloodOfTinyParametersCostsAboutItsBody) {
  std::string strBody;
  strBody.reserve(128u << 20);
  while (strBody.size() < (128u << 20)) strBody += "a&";
  Request oRequest = Post(strBody);
  oRequest.strQuery = "act=save";
  oRequest.iTimeoutSeconds = 60;
  oRequest.cbAddressSpace = 1024ull << 20;
  Check_Request(oRequest, Error(5302, "file"));
}

// ------------------------------------------------------------------ session

TEST_F(HostileTest, SessionThatNamesNoUsableAccountIsRefused) {
  // An account with uid 0 under another name, in the sandbox's account file.
  {
    std::string strPasswd = sandbox::Read_File("/etc/passwd");
    if (strPasswd.find("\ntoor:") == std::string::npos) {
      FILE *pfPasswd = fopen("/etc/passwd", "a");
      ASSERT_NE(pfPasswd, nullptr);
      fputs("toor:x:0:0::/root:/bin/sh\n", pfPasswd);
      fclose(pfPasswd);
    }
  }
  const std::string strBody = Save_Body("/docs/a.txt", "session text", "&force_save=1");
  struct Case {
    std::optional<std::string> strUser;
    std::map<std::string, std::string> mapExtraEnv;
  } aCases[] = {
      {"root", {}},
      {"toor", {}},
      {"0", {}},
      {"mallory", {}},
      {"ALICE", {}},
      {"alice ", {}},
      {" alice", {}},
      {"alice\n", {}},
      {"alice:x:3001", {}},
      {"../alice", {}},
      {"", {}},
      {std::nullopt, {}},
      {std::nullopt, {{"HTTP_REMOTE_USER", "alice"}}},
      {std::nullopt, {{"REMOTE_USER ", "alice"}}},
      {std::string(5000, 'a'), {}},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE("REMOTE_USER=" + tCase.strUser.value_or("(unset)"));
    Request oRequest = Post(strBody);
    oRequest.strUser = tCase.strUser;
    oRequest.mapExtraEnv = tCase.mapExtraEnv;
    Check_Request(oRequest, kSessionError);
  }
  // The same request from a real session does save.
  Check_Request(Post(strBody), kSuccess, {{"/volume1/docs/a.txt", "session text"}});
}

// The machine's shadow file with alice's entry added, bound over
// /etc/shadow while the object lives.
class Shadow_Entry {
 public:
  explicit Shadow_Entry(const std::string &strLine) {
    const char *pszCopy = "/tmp/sandbox/shadow";
    std::string strHost = sandbox::Read_File("/etc/shadow");
    if (!strHost.empty() && strHost.back() != '\n') strHost += '\n';
    sandbox::Write_File(pszCopy, strHost + strLine + "\n", 0600);
    m_bBound = mount(pszCopy, "/etc/shadow", nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(m_bBound) << "bind /etc/shadow";
  }
  ~Shadow_Entry() {
    if (m_bBound) {
      EXPECT_EQ(umount2("/etc/shadow", MNT_DETACH), 0);
    }
  }
  Shadow_Entry(const Shadow_Entry &) = delete;
  Shadow_Entry &operator=(const Shadow_Entry &) = delete;

 private:
  bool m_bBound = false;
};

TEST_F(HostileTest, LockedOrExpiredAccountsHaveNoSession) {
  const long iToday = static_cast<long>(time(nullptr) / (24 * 60 * 60));
  struct Case {
    const char *pszWhat;
    std::string strPassword;  // the shadow entry's second field
    std::string strExpire;    // its eighth: the day the account expires
    bool bBarred;
  } aCases[] = {
      {"locked with usermod -L", "!$y$j9T$salt$hash", "", true},
      {"made by useradd without a password", "!", "", true},
      {"expired with chage -E 0", "$y$j9T$salt$hash", "0", true},
      {"expiring today", "$y$j9T$salt$hash", std::to_string(iToday), true},
      {"expiring tomorrow", "$y$j9T$salt$hash", std::to_string(iToday + 1), false},
      {"with a password", "$y$j9T$salt$hash", "", false},
      {"without a Unix password", "*", "", false},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    SetUp();
    Shadow_Entry oShadow("alice:" + tCase.strPassword + ":20000:0:99999:7::" + tCase.strExpire +
                         ":");
    if (tCase.bBarred) {
      Check_Request(Post(Open_Body("%2Fdocs%2Fa.txt")), kSessionError);
      Check_Request(Post(Save_Body("%2Fdocs%2Fa.txt", "new", "&force_save=1")), kSessionError);
      Check_Request(Post("act=list&file_path=%2Fdocs"), kSessionError);
      Check_Request(Post("act=list"), kSessionError);
    } else {
      Check_Request(Post(Open_Body("%2Fdocs%2Fa.txt")), Open_Reply("docs a"));
    }
    // bob has no entry of his own: the machine's rules say nothing of him.
    Check_Request(Post(Open_Body("%2Fdocs%2Fa.txt"), "bob"), Open_Reply("docs a"));
  }
}

// ------------------------------------------------------------------ content

TEST_F(HostileTest, FortyMegabytesOfBase64) {
  // 30000000 bytes of text are 40000000 Base64 characters.
  std::string strText;
  strText.reserve(30000000);
  for (unsigned i = 0; strText.size() < 30000000; ++i) {
    char szLine[64];
    snprintf(szLine, sizeof szLine, "line %09u of a large text, saved whole\n", i);
    strText += szLine;
  }
  strText.resize(30000000);
  const std::string strBase64 = Base64(strText);
  ASSERT_EQ(strBase64.size(), 40000000u);

  Request oRequest =
      Post("act=save&file_path=%2Fdocs%2Fbig.txt&encoding=UTF-8&content=" + Url_Encode(strBase64));
  oRequest.iTimeoutSeconds = 120;
  Check_Request(oRequest, kSuccess, {{"/volume1/docs/big.txt", strText}});
  EXPECT_EQ(sandbox::List_Dir("/volume1/.@tmp"), "");

  // Too large to be opened again.
  Check_Request(Post(Open_Body("/docs/big.txt")), Error(5617));

  // The same amount of Base64 that is not UTF-8 (a stray continuation byte
  // in every three): refused whole.
  std::string strBad;
  strBad.reserve(30000000);
  while (strBad.size() < 30000000)
    strBad +=
        "\x80"
        "AB";
  Request oBad = Post("act=save&file_path=%2Fdocs%2Fbad.txt&encoding=UTF-8&content=" +
                      Url_Encode(Base64(strBad)));
  oBad.iTimeoutSeconds = 120;
  Check_Request(oBad, Error(5041));
}

// Base64 as the base64 tool writes it: lines of 76 characters, each ending
// in a line feed.
std::string Wrapped_Base64(const std::string &strBytes) {
  const std::string strFlat = Base64(strBytes);
  std::string strWrapped;
  for (size_t i = 0; i < strFlat.size(); i += 76) strWrapped += strFlat.substr(i, 76) + "\n";
  return strWrapped;
}

TEST_F(HostileTest, HostileEncodingAndContentValues) {
  Check_Path_Cases({
      {"alice",
       "act=save&file_path=%2Fdocs%2Fnew.txt&encoding=..%2F..%2F..%2Fetc%2Fpasswd&content=" +
           Url_Encode(Base64("text")),
       Error(3202),
       {}},
      {"alice",
       "act=save&file_path=%2Fdocs%2Fnew.txt&encoding=" + std::string(5000, 'U') +
           "&content=" + Url_Encode(Base64("text")),
       Error(3202),
       {}},
      {"alice",
       "act=open&file_path=%2Fdocs%2Fa.txt&encoding=" + std::string(5000, 'U'),
       Error(3202),
       {}},
      // libiconv's suffixes would rewrite ("h'ello EUR") or drop what the
      // charset lacks, forced or not: a name with a '/' is no charset, on
      // save and on open alike.
      {"alice",
       "act=save&file_path=%2Fdocs%2Fnew.txt&encoding=ASCII%2F%2FTRANSLIT&content=" +
           Url_Encode(Base64("h\xc3\xa9llo \xe2\x82\xac")),
       Error(3202),
       {}},
      {"alice",
       "act=save&file_path=%2Fdocs%2Fa.txt&encoding=ASCII%2F%2FIGNORE&force_save=1&content=" +
           Url_Encode(Base64("h\xc3\xa9llo \xe2\x82\xac")),
       Error(3202),
       {}},
      {"alice",
       "act=save&file_path=%2Fdocs%2Fnew.txt&encoding=UTF-8%2F&content=" +
           Url_Encode(Base64("text")),
       Error(3202),
       {}},
      {"alice", "act=open&file_path=%2Fdocs%2Fa.txt&encoding=ASCII%2F%2FTRANSLIT", Error(3202), {}},
      {"alice", "act=open&file_path=%2Fdocs%2Fa.txt&encoding=UTF-8%2F%2FIGNORE", Error(3202), {}},
      // Characters outside the alphabet, or "=" anywhere but the last two
      // places: refused, nothing written.
      {"alice",
       "act=save&file_path=%2Fdocs%2Fa.txt&encoding=UTF-8&force_save=1&content=eD4+Pgo=",
       Error(5302, "content"),
       {}},
      {"alice",
       "act=save&file_path=%2Fdocs%2Fa.txt&encoding=UTF-8&force_save=1&content=" +
           Url_Encode(Wrapped_Base64(std::string(180, 'w'))),
       Error(5302, "content"),
       {}},
      {"alice",
       "act=save&file_path=%2Fdocs%2Fa.txt&encoding=UTF-8&force_save=1&content=Zg%3D%3DZg%3D%3D",
       Error(5302, "content"),
       {}},
      {"alice",
       "act=save&file_path=%2Fdocs%2Fa.txt&encoding=UTF-8&force_save=1&content=Zm9v%3D%3D%3D%3D",
       Error(5302, "content"),
       {}},
      {"alice",
       "act=save&file_path=%2Fdocs%2Fa.txt&encoding=UTF-8&force_save=1&content=Zm9%C3%A9",
       Error(5302, "content"),
       {}},
      {"alice",
       "act=save&file_path=%2Fdocs%2Fa.txt&encoding=UTF-8&force_save=1&content=Zm9v-_8%3D",
       Error(5302, "content"),
       {}},
      // Padding of one and two, and none at all, is Base64.
      {"alice",
       "act=save&file_path=%2Fdocs%2Fa.txt&encoding=UTF-8&force_save=1&content=Zm9vYg%3D%3D",
       kSuccess,
       {{"/volume1/docs/a.txt", "foob"}}},
      {"alice",
       "act=save&file_path=%2Fdocs%2Fb.txt&encoding=UTF-8&content=Zm9vYmE%3D",
       kSuccess,
       {{"/volume1/docs/b.txt", "fooba"}}},
      {"alice",
       "act=save&file_path=%2Fdocs%2Fc.txt&encoding=UTF-8&content=Zm9vYmFy",
       kSuccess,
       {{"/volume1/docs/c.txt", "foobar"}}},
      // Not a multiple of four: refused, nothing written.
      {"alice",
       "act=save&file_path=%2Fdocs%2Fa.txt&encoding=UTF-8&force_save=1&content=abcde",
       Error(5302, "content"),
       {}},
      {"alice",
       "act=save&file_path=%2Fdocs%2Fa.txt&encoding=UTF-8&force_save=1&content=%3D%3D%3D",
       Error(5302, "content"),
       {}},
  });
}

// ------------------------------------------------------------------- memory

// A 10 MiB file opened and a 10 MiB text saved under address-space limits
// from "barely starts" to "plenty": at every limit the reply is the right one
// or 5402, and the file keeps its bytes unless the save succeeded.
TEST_F(HostileTest, TenMegabytesUnderEveryMemoryLimit) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer needs an uncapped address space";
  // ISO-8859-1 text with a high byte in every line, exactly 10 MiB.
  std::string strLatin1;
  strLatin1.reserve(10485760);
  for (unsigned i = 0; strLatin1.size() < 10485760; ++i) {
    char szLine[64];
    snprintf(szLine, sizeof szLine, "ligne %08u, caf\xE9 cr\xE8me br\xFBl\xE9\x65\n", i);
    strLatin1 += szLine;
  }
  strLatin1.resize(10485760);
  std::string strUtf8;
  for (unsigned char c : strLatin1) {
    if (c < 0x80) {
      strUtf8 += static_cast<char>(c);
    } else {
      strUtf8 += static_cast<char>(0xC0 | (c >> 6));
      strUtf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  const std::string strOld = "old text, kept unless a save succeeds\n";
  const std::string strContent = Url_Encode(Base64(strUtf8));

  // ISO-8859-1 is converted by the program itself, windows-1252 (the same
  // bytes for this text) by libiconv, with its output room.
  for (const char *pszEncoding : {"ISO-8859-1", "windows-1252"}) {
    SCOPED_TRACE(pszEncoding);
    const std::string strOpened = Open_Reply(strUtf8, pszEncoding);
    const std::string strOpenBody =
        std::string("act=open&file_path=%2Fdocs%2Fbig.txt&encoding=") + pszEncoding;
    const std::string strSaveBody = std::string("act=save&file_path=%2Fdocs%2Fbig.txt&encoding=") +
                                    pszEncoding + "&force_save=1&content=" + strContent;
    int nOpened = 0, nSaved = 0, nRefused = 0;
    for (unsigned long long cbMiB = 40; cbMiB <= 320; cbMiB += 4) {
      SCOPED_TRACE("limit " + std::to_string(cbMiB) + " MiB");
      sandbox::Write_File("/volume1/docs/big.txt", strLatin1, 0666);
      Request oOpen = Post(strOpenBody);
      oOpen.cbAddressSpace = cbMiB << 20;
      Reply oReply = sandbox::Run_Cgi(oOpen);
      EXPECT_EQ(oReply.iExitStatus, 0) << oReply.strStderr;
      if (oReply.strBody == strOpened) {
        ++nOpened;
      } else {
        ++nRefused;
        EXPECT_EQ(Brief(oReply.strBody), Error(5402));
      }

      sandbox::Write_File("/volume1/docs/big.txt", strOld, 0666);
      Request oSave = Post(strSaveBody);
      oSave.cbAddressSpace = cbMiB << 20;
      oReply = sandbox::Run_Cgi(oSave);
      EXPECT_EQ(oReply.iExitStatus, 0) << oReply.strStderr;
      const std::string strAfter = sandbox::Read_File("/volume1/docs/big.txt");
      if (oReply.strBody == kSuccess) {
        ++nSaved;
        EXPECT_TRUE(strAfter == strLatin1) << "saved " << strAfter.size() << " bytes";
      } else {
        ++nRefused;
        EXPECT_EQ(Brief(oReply.strBody), Error(5402));
        EXPECT_EQ(strAfter, strOld);
      }
      EXPECT_EQ(sandbox::List_Dir("/volume1/.@tmp"), "");
    }
    // The range reaches from limits that refuse both to limits that serve
    // both.
    EXPECT_GT(nOpened, 0);
    EXPECT_GT(nSaved, 0);
    EXPECT_GT(nRefused, 0);
  }
}

// ------------------------------------------------- share rules and corners

// What a user's own link points at is never looked up with more rights than
// the user has: a name in a folder the user may not look into gets one
// reply, whether it is there or not.
TEST_F(HostileTest, ExistenceBehindAUsersLinkIsNotTold) {
  mkdir("/volume1/docs/alice-only", 0700);
  ASSERT_EQ(chown("/volume1/docs/alice-only", sandbox::kAlice.idUser, sandbox::kAlice.idGroup), 0);
  sandbox::Write_File("/volume1/docs/alice-only/x.txt", "alice x", 0600, sandbox::kAlice.idUser,
                      sandbox::kAlice.idGroup);
  ASSERT_EQ(symlink("/volume1/docs/alice-only/x.txt", "/volume1/docs/bob-there"), 0);
  ASSERT_EQ(symlink("/volume1/docs/alice-only/none.txt", "/volume1/docs/bob-none"), 0);
  ASSERT_EQ(symlink("alice-only", "/volume1/docs/bob-dir"), 0);
  Check_Path_Cases({
      {"bob", Open_Body("/docs/bob-there"), Error(5025), {}},
      {"bob", Open_Body("/docs/bob-none"), Error(5025), {}},
      {"bob", Open_Body("/docs/bob-dir/x.txt"), Error(5025), {}},
      {"bob", Open_Body("/docs/bob-dir/none.txt"), Error(5025), {}},
      // The link itself is bob's to see.
      {"bob", Save_Body("/docs/bob-there", "bob was here"), Error(5008, "exists"), {}},
      {"bob", Save_Body("/docs/bob-none", "bob was here"), Error(5008, "exists"), {}},
      {"bob", Save_Body("/docs/bob-dir/x.txt", "bob was here"), Error(5025), {}},
      {"bob", Save_Body("/docs/bob-dir/none.txt", "bob was here"), Error(5025), {}},
      // alice may look.
      {"alice", Open_Body("/docs/bob-there"), Open_Reply("alice x"), {}},
      {"alice", Open_Body("/docs/bob-none"), Error(5034, "-2"), {}},
  });
}

// A share nested in another: the request's share governs the whole path,
// so a link that stays inside it works, and the inner share's rules do not
// apply to a path that names the outer one.
TEST_F(HostileTest, NestedShareIsGovernedByTheShareTheRequestNames) {
  Check_Path_Cases_With(
      [] {
        sandbox::Write_Smb_Conf(sandbox::Default_Smb_Conf() +
                                "[sub]\n  path = /volume1/docs/sub\n  writable = yes\n"
                                "  invalid users = alice\n");
        sandbox::Write_File("/volume1/docs/sub/s.txt", "sub s", 0666);
      },
      {
          {"alice", Open_Body("/docs/sub/up/a.txt"), Open_Reply("docs a"), {}},
          {"alice", Open_Body("/docs/sub/s.txt"), Open_Reply("sub s"), {}},
          {"alice",
           Save_Body("/docs/sub/up/made.txt", "made"),
           kSuccess,
           {{"/volume1/docs/made.txt", "made"}}},
          {"alice", Open_Body("/sub/s.txt"), Error(5025), {}},
          // Through [sub] the same link leads out of the share.
          {"bob", Open_Body("/sub/up/a.txt"), Error(5052, "abs path"), {}},
          {"bob", Open_Body("/sub/s.txt"), Open_Reply("sub s"), {}},
      });
}

// Names and links the kernel refuses get the kernel's answer, as any other
// file error does; a forced save replaces a link that leads nowhere.
TEST_F(HostileTest, LongNamesLoopsAndDanglingLinksGetTheKernelsAnswer) {
  const std::string strLong(256, 'n');
  const std::string strForce = "&force_save=1";
  Check_Path_Cases_With(
      [] {
        ASSERT_EQ(symlink("loop", "/volume1/docs/loop"), 0);
        ASSERT_EQ(symlink("nowhere.txt", "/volume1/docs/gone"), 0);
      },
      {
          {"alice", Open_Body("/docs/" + strLong), Error(5034, "-36"), {}},
          {"alice", Open_Body("/docs/" + strLong + "/x.txt"), Error(5034, "-36"), {}},
          {"alice", Save_Body("/docs/" + strLong, "long"), Error(5034, "-36"), {}},
          {"alice", Save_Body("/docs/" + strLong, "long", strForce), Error(5034, "-36"), {}},
          {"alice", Open_Body("/docs/loop"), Error(5034, "-40"), {}},
          {"alice", Open_Body("/docs/loop/x.txt"), Error(5034, "-40"), {}},
          {"alice", Save_Body("/docs/loop", "loop"), Error(5008, "exists"), {}},
          {"alice",
           Save_Body("/docs/loop", "loop", strForce),
           kSuccess,
           {{"/volume1/docs/loop", "loop"}}},
          {"alice", Open_Body("/docs/gone"), Error(5034, "-2"), {}},
          {"alice", Save_Body("/docs/gone", "gone"), Error(5008, "exists"), {}},
          {"alice",
           Save_Body("/docs/gone", "gone", strForce),
           kSuccess,
           {{"/volume1/docs/gone", "gone"}}},
      });
}

// The list forms of smb.conf(5), and the substitutions in them.
TEST_F(HostileTest, ShareListsTakeEveryFormSambaTakes) {
  mkdir("/volume1/team", 0777);
  chmod("/volume1/team", 0777);
  sandbox::Write_File("/volume1/team/t.txt", "team t", 0666);
  struct Case {
    const char *pszLists;
    const char *pszUser;
    bool bReads;
    bool bWrites;
  } aCases[] = {
      {"invalid users = +&editors", "bob", false, false},
      {"invalid users = +&editors", "carol", true, true},
      {"invalid users = &+editors", "alice", false, false},
      {"invalid users = Bob", "bob", false, false},
      {"invalid users = BOB", "alice", true, true},
      {"valid users = Carol, @editors", "carol", true, true},
      {"valid users = +editors", "carol", false, false},
      // "&" names a netgroup only; there are none here.
      {"invalid users = &editors", "bob", true, true},
      {"read list = %U", "alice", true, false},
      {"valid users = %S", "alice", false, false},
      {"write list = %u\n  read only = yes", "carol", true, true},
      {"invalid users = %G", "carol", false, false},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(std::string(tCase.pszLists) + " " + tCase.pszUser);
    sandbox::Write_Smb_Conf(sandbox::Default_Smb_Conf() +
                            "[team]\n  path = /volume1/team\n  writable = yes\n  " +
                            tCase.pszLists + "\n");
    Check_Request(Post(Open_Body("/team/t.txt"), tCase.pszUser),
                  tCase.bReads ? Open_Reply("team t") : Error(5025));
    const std::string strText = std::string(tCase.pszUser) + " was here";
    if (tCase.bWrites) {
      Check_Request(Post(Save_Body("/team/t.txt", strText, "&force_save=1"), tCase.pszUser),
                    kSuccess, {{"/volume1/team/t.txt", strText}});
      sandbox::Write_File("/volume1/team/t.txt", "team t", 0666);
    } else {
      Check_Request(Post(Save_Body("/team/t.txt", strText, "&force_save=1"), tCase.pszUser),
                    Error(5025));
    }
  }
}

TEST_F(HostileTest, UnavailableShareAndVetoedNamesAreNotThere) {
  mkdir("/volume1/off", 0777);
  sandbox::Write_File("/volume1/off/o.txt", "off o", 0666);
  mkdir("/volume1/docs/Hidden", 0777);
  sandbox::Write_File("/volume1/docs/Hidden/h.txt", "hidden h", 0666);
  sandbox::Write_File("/volume1/docs/k.secret", "secret k", 0666);
  ASSERT_EQ(symlink("k.secret", "/volume1/docs/to-k"), 0);
  std::string strConf = sandbox::Default_Smb_Conf();
  strConf.replace(strConf.find("[public]"), 0, "  veto files = /*.SECRET/hidden/\n");
  sandbox::Write_Smb_Conf(strConf +
                          "[off]\n  path = /volume1/off\n  writable = yes\n"
                          "  available = no\n");
  const std::string strForce = "&force_save=1";
  Check_Path_Cases({
      {"alice", Open_Body("/off/o.txt"), Error(5052, "abs path"), {}},
      {"alice", Save_Body("/off/o.txt", "on", strForce), Error(5052, "abs path"), {}},
      {"alice", Open_Body("/docs/k.secret"), Error(5034, "-2"), {}},
      {"alice", Open_Body("/docs/to-k"), Error(5034, "-2"), {}},
      {"alice", Open_Body("/docs/Hidden/h.txt"), Error(5034, "-2"), {}},
      {"alice", Save_Body("/docs/k.secret", "seen"), Error(5025), {}},
      {"alice", Save_Body("/docs/k.secret", "seen", strForce), Error(5025), {}},
      {"alice", Save_Body("/docs/new.secret", "seen"), Error(5025), {}},
      {"alice", Save_Body("/docs/hidden/new.txt", "seen", strForce), Error(5025), {}},
      {"alice", Open_Body("/docs/a.txt"), Open_Reply("docs a"), {}},
      {"alice", Open_Body("/docs/k.secretx"), Error(5034, "-2"), {}},
  });
}

TEST_F(HostileTest, HostListsAreCheckedAgainstTheClientsAddress) {
  mkdir("/volume1/lan", 0777);
  chmod("/volume1/lan", 0777);
  sandbox::Write_File("/volume1/lan/n.txt", "lan n", 0666);
  struct Case {
    const char *pszHosts;
    const char *pszAddr;  // null: no REMOTE_ADDR
    bool bIn;
  } aCases[] = {
      {"hosts allow = 10.1.0.0/16", "10.1.2.3", true},
      {"hosts allow = 10.1.0.0/16", "10.2.0.1", false},
      // An address the program cannot read is refused wherever a host rule
      // applies; a zone id is read.
      {"hosts allow = 10.1.0.0/16", nullptr, false},
      {"hosts deny = 10.0.0.9", nullptr, false},
      {"hosts deny = 10.0.0.9", "", false},
      {"hosts deny = 10.0.0.9", "10.0.0.8 ", false},
      {"hosts deny = 10.0.0.9", "10.0.0.8:4242", false},
      {"hosts deny = 10.0.0.9", "unix:", false},
      {"hosts allow = fe80::/10", "fe80::1%eth0", true},
      {"hosts deny = fe80::1", "fe80::1%eth0", false},
      {"hosts allow = 10.1.0.0/255.255.0.0", "::ffff:10.1.9.9", true},
      {"hosts allow = 192.168. EXCEPT 192.168.7.7", "192.168.7.7", false},
      {"hosts allow = 192.168. EXCEPT 192.168.7.7", "192.168.7.8", true},
      {"hosts deny = ALL\n  hosts allow = fd00::/8", "fd00::5", true},
      {"hosts deny = ALL\n  hosts allow = fd00::/8", "fe80::5", false},
      {"hosts deny = 10.0.0.9", "10.0.0.9", false},
      {"hosts deny = 10.0.0.9", "10.0.0.8", true},
      // As in Samba, the loopback address gets in unless it is denied.
      {"hosts allow = 10.1.0.0/16", "127.0.0.1", true},
      {"hosts deny = 127.0.0.1", "127.0.0.1", false},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(std::string(tCase.pszHosts) + " " + (tCase.pszAddr ? tCase.pszAddr : "-"));
    sandbox::Write_Smb_Conf(sandbox::Default_Smb_Conf() +
                            "[lan]\n  path = /volume1/lan\n  writable = yes\n  " + tCase.pszHosts +
                            "\n");
    Request oRequest = Post(Open_Body("/lan/n.txt"));
    if (tCase.pszAddr != nullptr) oRequest.mapExtraEnv["REMOTE_ADDR"] = tCase.pszAddr;
    Check_Request(oRequest, tCase.bIn ? Open_Reply("lan n") : Error(5025));
    oRequest.strBody = Save_Body("/lan/n.txt", "lan m", "&force_save=1");
    if (tCase.bIn) {
      Check_Request(oRequest, kSuccess, {{"/volume1/lan/n.txt", "lan m"}});
      sandbox::Write_File("/volume1/lan/n.txt", "lan n", 0666);
    } else {
      Check_Request(oRequest, Error(5025));
    }
  }
}

// An included file counts where its include stands, with the user's name
// in its own name; a share defined only in an included file is served.
TEST_F(HostileTest, IncludedLinesCountWhereTheIncludeStands) {
  sandbox::Write_File("/volume1/docs/d.txt", "docs d", 0666);
  mkdir("/volume1/more", 0777);
  chmod("/volume1/more", 0777);
  sandbox::Write_File("/volume1/more/m.txt", "more m", 0666);
  sandbox::Write_File("/tmp/sandbox/extra.conf", "  valid users = alice\n", 0644);
  sandbox::Write_File("/tmp/sandbox/user-bob.conf", "[more]\n  path = /volume1/more\n", 0644);
  sandbox::Write_Smb_Conf(
      "[docs]\n  path = /volume1/docs\n  writable = yes\n  include = /tmp/sandbox/extra.conf\n"
      "  include = /tmp/sandbox/user-%U.conf\n");
  Check_Request(Post(Open_Body("/docs/d.txt"), "alice"), Open_Reply("docs d"));
  Check_Request(Post(Open_Body("/docs/d.txt"), "bob"), Error(5025));
  Check_Request(Post(Save_Body("/docs/d.txt", "bob's", "&force_save=1"), "bob"), Error(5025),
                {{"/volume1/docs/d.txt", "docs d"}});
  Check_Request(Post(Open_Body("/more/m.txt"), "bob"), Open_Reply("more m"));
  Check_Request(Post(Open_Body("/more/m.txt"), "alice"), Error(5052, "abs path"));
  unlink("/tmp/sandbox/extra.conf");
  unlink("/tmp/sandbox/user-bob.conf");
}

// A share that forces an account or a group that does not exist serves
// nobody, as smbd refuses the connection: nothing is read or written with
// the session user's own identity instead.
TEST_F(HostileTest, ForcedAccountThatDoesNotExistServesNobody) {
  sandbox::Write_File("/volume1/docs/a.txt", "docs a", 0666);
  for (const char *pszForce : {"force user = nosuchaccount", "force group = nosuchgroup"}) {
    SCOPED_TRACE(pszForce);
    sandbox::Write_Smb_Conf(std::string("[docs]\n  path = /volume1/docs\n  writable = yes\n  ") +
                            pszForce + "\n");
    Check_Request(Post(Open_Body("/docs/a.txt")), Error(5052, "abs path"));
    Check_Request(Post(Save_Body("/docs/a.txt", "new", "&force_save=1")), Error(5052, "abs path"),
                  {{"/volume1/docs/a.txt", "docs a"}});
    Check_Request(Post(Save_Body("/docs/b.txt", "new")), Error(5052, "abs path"));
    EXPECT_FALSE(sandbox::Exists("/volume1/docs/b.txt"));
  }
}

// [homes] gives each user a share named after the account.
TEST_F(HostileTest, HomesServeEachUsersHome) {
  Check_Path_Cases_With(
      [] {
        mkdir("/volume1/homes", 0755);
        mkdir("/volume1/homes/alice", 0700);
        ASSERT_EQ(chown("/volume1/homes/alice", sandbox::kAlice.idUser, sandbox::kAlice.idGroup),
                  0);
        sandbox::Write_File("/volume1/homes/alice/n.txt", "alice n", 0600, sandbox::kAlice.idUser,
                            sandbox::kAlice.idGroup);
        sandbox::Write_Smb_Conf(sandbox::Default_Smb_Conf() +
                                "[homes]\n  path = /volume1/homes/%S\n  writable = yes\n"
                                "  valid users = %S\n");
      },
      {
          {"alice", Open_Body("/alice/n.txt"), Open_Reply("alice n"), {}},
          {"alice", Open_Body("/ALICE/n.txt"), Open_Reply("alice n"), {}},
          {"alice",
           Save_Body("/alice/new.txt", "alice new"),
           kSuccess,
           {{"/volume1/homes/alice/new.txt", "alice new"}}},
          {"bob", Open_Body("/alice/n.txt"), Error(5025), {}},
          {"bob", Save_Body("/alice/new.txt", "bob new", "&force_save=1"), Error(5025), {}},
          {"alice", Open_Body("/nosuchuser/n.txt"), Error(5052, "abs path"), {}},
          {"alice", Open_Body("/root/n.txt"), Error(5052, "abs path"), {}},
          // A share of the name comes first.
          {"alice", Open_Body("/docs/a.txt"), Open_Reply("docs a"), {}},
      });
}

// A program that was not started as root answers as it always did: the
// open cannot take the user's identity, a save of a new file cannot either,
// and an existing file is told to exist.
TEST_F(HostileTest, ProgramWithoutRootAnswersWithItsUsualCodes) {
  const std::string strWrapper = "/tmp/sandbox/as-nobody.sh";
  sandbox::Write_File(strWrapper,
                      "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                      "--clear-groups " +
                          std::string(sandbox::Cgi_Path()) + "\n",
                      0755);
  const std::string strOld = getenv("TEXT_EDITOR_TEST_CGI") ? getenv("TEXT_EDITOR_TEST_CGI") : "";
  setenv("TEXT_EDITOR_TEST_CGI", strWrapper.c_str(), 1);
  struct Case {
    std::string strBody;
    std::string strExpected;
  } aCases[] = {
      {Open_Body("/docs/a.txt"), Error(5052, "pid")},
      {Save_Body("/docs/new.txt", "new"), Error(5034, "-161")},
      {Save_Body("/docs/a.txt", "again"), Error(5008, "exists")},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.strBody);
    Reply oReply = sandbox::Run_Cgi(Post(tCase.strBody));
    EXPECT_EQ(oReply.strBody, tCase.strExpected);
    EXPECT_NE(oReply.strStderr.find("not running as root"), std::string::npos) << oReply.strStderr;
  }
  if (strOld.empty()) {
    unsetenv("TEXT_EDITOR_TEST_CGI");
  } else {
    setenv("TEXT_EDITOR_TEST_CGI", strOld.c_str(), 1);
  }
  EXPECT_FALSE(sandbox::Exists("/volume1/docs/new.txt"));
  EXPECT_EQ(sandbox::Read_File("/volume1/docs/a.txt"), "docs a");
}

// A save into a setgid team folder gives the new file the folder's group, so
// the team can go on editing it; also for a user outside the group, as the
// kernel gives it to smbd's files there (tests/samba compares).
TEST_F(HostileTest, SaveIntoASetgidFolderGivesTheFolderGroup) {
  sandbox::Write_Smb_Conf(sandbox::Default_Smb_Conf() +
                          "[team]\n  path = /volume1/team\n  writable = yes\n"
                          "  create mask = 0664\n");
  mkdir("/volume1/team", 0777);
  ASSERT_EQ(chown("/volume1/team", 0, sandbox::kEditorsGid), 0);
  ASSERT_EQ(chmod("/volume1/team", 02775), 0);
  mkdir("/volume1/team/open", 0777);
  ASSERT_EQ(chown("/volume1/team/open", 0, sandbox::kCarol.idGroup), 0);
  ASSERT_EQ(chmod("/volume1/team/open", 02777), 0);
  auto Group_Of = [](const char *pszPath) {
    struct stat tStat;
    EXPECT_EQ(lstat(pszPath, &tStat), 0) << pszPath;
    return tStat.st_gid;
  };
  Check_Request(Post(Save_Body("/team/plan.txt", "alice's plan")), kSuccess,
                {{"/volume1/team/plan.txt", "alice's plan"}});
  EXPECT_EQ(Group_Of("/volume1/team/plan.txt"), sandbox::kEditorsGid);
  Check_Request(
      Post(Save_Body("/team/plan.txt", "bob's plan", "&force_save=1&keep_permission=1"), "bob"),
      kSuccess, {{"/volume1/team/plan.txt", "bob's plan"}});
  Check_Request(Post(Save_Body("/team/open/mine.txt", "alice's")), kSuccess,
                {{"/volume1/team/open/mine.txt", "alice's"}});
  EXPECT_EQ(Group_Of("/volume1/team/open/mine.txt"), sandbox::kCarol.idGroup);
}

}  // namespace

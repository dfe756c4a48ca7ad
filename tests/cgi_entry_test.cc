// The request entry, black-box against the real program: session check,
// action dispatch, and the response envelope.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/sandbox.h"

namespace {

using sandbox::kHeader;
using sandbox::Reply;
using sandbox::Request;

// Each test prepares files in the sandbox, runs the program on a request and compares exit status,
// header and body, or just the body, with exact expected text. The tests then check what happened
// on disk, because a refused request must leave files as they were. The bodies here are the two
// bare refusals, compared to the last byte, newline included. The session refusal takes precedence
// over the action refusal, and both come with exit status 0 and the usual header.
const char kSessionError[] = "{ \"success\": false, \"error_code\": 5000 }\n";
const char kActionError[] = "{ \"success\": false, \"error_code\": 5302 }\n";

class CgiEntryTest : public testing::Test {
 protected:
  // Resets once per test, not per table row, so rows of one table share the same files and a row
  // that writes can affect those after it.
  void SetUp() override { sandbox::Reset(); }
};

// Sets just the user and the body; the other fields keep the defaults of Request. An empty
// optional and an empty string are passed on as they are, so callers can test both.
Reply Run_As(std::optional<std::string> strUser, const std::string &strBody) {
  Request oRequest;
  oRequest.strUser = std::move(strUser);
  oRequest.strBody = strBody;
  return sandbox::Run_Cgi(oRequest);
}

// Several rows would fail for another reason too: root with act=delete names no valid action, and
// one row has no body at all. Expecting the session error for them as well pins the order, session
// first and action second.
TEST_F(CgiEntryTest, NoSessionGetsTheSessionErrorWhateverActSays) {
  sandbox::Write_File("/volume1/docs/a.txt", "hello");
  struct Case {
    std::optional<std::string> strUser;
    std::string strBody;
  } aCases[] = {
      {std::nullopt, "act=open&file_path=/docs/a.txt"},
      {"", "act=open&file_path=/docs/a.txt"},
      {"nobody-here", "act=open&file_path=/docs/a.txt"},
      {"root", "act=open&file_path=/docs/a.txt"},
      {std::nullopt, ""},
      {"root", "act=delete"},
      {"", "act=save&file_path=/docs/a.txt&encoding=UTF-8&content=eA%3D%3D&force_save=1"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.strUser.value_or("(unset)") + " " + tCase.strBody);
    Reply oReply = Run_As(tCase.strUser, tCase.strBody);
    EXPECT_EQ(oReply.iExitStatus, 0);
    EXPECT_EQ(oReply.strHeader, kHeader);
    EXPECT_EQ(oReply.strBody, kSessionError);
  }
  // The save row makes this check count: its content eA== decodes to "x" and it sets force_save=1,
  // so a save that ran before the session check would have replaced "hello".
  EXPECT_EQ(sandbox::Read_File("/volume1/docs/a.txt"), "hello");
}

// The action must match exactly after URL decoding. Case counts (OPEN, Save), and a decoded space
// before or after the word (%20open, save%20) is not trimmed. A missing or empty act gets the same
// answer as an unknown one.
TEST_F(CgiEntryTest, ActionOtherThanOpenOrSaveGetsTheActionError) {
  sandbox::Write_File("/volume1/docs/a.txt", "hello");
  for (const char *pszBody :
       {"", "file_path=/docs/a.txt", "act=", "act=OPEN&file_path=/docs/a.txt",
        "act=%20open&file_path=/docs/a.txt", "act=save%20&file_path=/docs/a.txt",
        "act=delete&file_path=/docs/a.txt",
        "act=Save&file_path=/docs/a.txt&encoding=UTF-8&content="}) {
    SCOPED_TRACE(pszBody);
    Reply oReply = Run_As("alice", pszBody);
    EXPECT_EQ(oReply.iExitStatus, 0);
    EXPECT_EQ(oReply.strHeader, kHeader);
    EXPECT_EQ(oReply.strBody, kActionError);
  }
  // The Save row carries empty content, so treating it as a save could have emptied the file.
  EXPECT_EQ(sandbox::Read_File("/volume1/docs/a.txt"), "hello");
  EXPECT_EQ(sandbox::List_Dir("/volume1/.@tmp"), "");
}

// Comparing the whole body catches a second object or stray text after the first. A missing
// file_path shares code 5302 with an unknown action but adds an error_msg, so the two stay
// distinguishable. The successful open has neither the inner spaces nor the final newline of the
// other replies. In the data, aGVsbG8= is "hello" and aGk= is "hi".
TEST_F(CgiEntryTest, ActionsGiveExactlyOneObjectAndExitStatusZero) {
  sandbox::Write_File("/volume1/docs/a.txt", "hello");
  struct Case {
    std::string strBody;
    std::string strExpected;
  } aCases[] = {
      {"act=open", "{ \"success\": false, \"error_code\": 5302, \"error_msg\": \"file\" }\n"},
      {"act=save", "{ \"success\": false, \"error_code\": 5302, \"error_msg\": \"file\" }\n"},
      {"act=open&file_path=/nosuchshare/a.txt",
       "{ \"success\": false, \"error_code\": 5052, \"error_msg\": \"abs path\" }\n"},
      {"act=open&file_path=/docs/a.txt&encoding=UTF-8",
       "{\"success\":true,\"content\":\"aGVsbG8=\",\"encoding\":\"UTF-8\"}"},
      {"act=save&file_path=/docs/b.txt&encoding=UTF-8&content=aGk%3D", "{ \"success\": true }\n"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.strBody);
    Reply oReply = Run_As("alice", tCase.strBody);
    EXPECT_EQ(oReply.iExitStatus, 0);
    EXPECT_EQ(oReply.strHeader, kHeader);
    EXPECT_EQ(oReply.strBody, tCase.strExpected);
  }
}

// The parameters come from the URL alone, with %2F decoded to a slash. The text is plain ASCII, so
// its Base64 is the same as for UTF-8 and just the encoding field differs.
TEST_F(CgiEntryTest, QueryStringParametersWorkWithoutABody) {
  sandbox::Write_File("/volume1/docs/a.txt", "hello");
  Request oRequest;
  oRequest.strMethod = "GET";
  oRequest.strQuery = "act=open&file_path=%2Fdocs%2Fa.txt&encoding=ISO-8859-1";
  oRequest.strContentLength = "";
  Reply oReply = sandbox::Run_Cgi(oRequest);
  EXPECT_EQ(oReply.strBody,
            "{\"success\":true,\"content\":\"aGVsbG8=\",\"encoding\":\"ISO-8859-1\"}");
}

// A browser attaches the user's login to requests that other sites' pages
// make; it marks them with Sec-Fetch-Site and Origin. Those get the session
// error and touch nothing; a request without the marks is served as before.
TEST_F(CgiEntryTest, RequestsThatABrowserMarksAsFromAnotherSiteGetTheSessionError) {
  using Env = std::map<std::string, std::string>;
  // The port stands in Host here, so an Origin must name 8080 to match; 8081 is refused.
  const Env kOwnHttp = {{"HTTP_HOST", "nas.example:8080"}, {"REQUEST_SCHEME", "http"}};
  // No port is given, so the scheme taken from HTTPS supplies the default, 443. An http Origin for
  // the same host is refused.
  const Env kOwnHttps = {{"HTTP_HOST", "nas.example"}, {"HTTPS", "on"}};
  // Each action as served, and the file after it.
  const struct {
    const char *pszBody;
    // The act=list text spells out the sandbox's shares in order, so changing those shares means
    // changing it too.
    std::string strServed;
    const char *pszFileServed;
  } aActions[] = {
      {"act=open&file_path=/docs/a.txt&encoding=UTF-8",
       "{\"success\":true,\"content\":\"aGVsbG8=\",\"encoding\":\"UTF-8\"}", "hello"},
      {"act=save&file_path=/docs/a.txt&encoding=UTF-8&content=aGk%3D&force_save=1",
       "{ \"success\": true }\n", "hi"},
      {"act=list",
       R"({"success":true,"shares":[{"name":"docs","writable":true},)"
       R"({"name":"public","writable":false},{"name":"acl","writable":true},)"
       R"({"name":"private","writable":true},{"name":"locked","writable":true},)"
       R"({"name":"outside","writable":true}]})",
       "hello"},
  };
  // The rows fix these rules: Sec-Fetch-Site, if present, must be exactly same-origin or none, and
  // Origin, if present, must match in scheme, host and port. Passing one does not excuse failing
  // the other. Host names compare without case, and a default port equals an omitted one. A port
  // in Host outranks SERVER_PORT: with Host on 8080 and SERVER_PORT 80, an Origin on port 80 is
  // refused.
  struct Case {
    const char *pszName;
    Env mapServer;   // what the server reports of itself
    Env mapBrowser;  // the headers the browser sent
    bool bServed;
  } aCases[] = {
      {"no marks", kOwnHttp, {}, true},
      {"no marks, no host", {}, {}, true},
      {"cross-site image",
       kOwnHttp,
       {{"HTTP_SEC_FETCH_SITE", "cross-site"}, {"HTTP_ORIGIN", "https://evil.example"}},
       false},
      {"cross-site, no Origin", kOwnHttp, {{"HTTP_SEC_FETCH_SITE", "cross-site"}}, false},
      {"another subdomain", kOwnHttp, {{"HTTP_SEC_FETCH_SITE", "same-site"}}, false},
      {"unknown Sec-Fetch-Site", kOwnHttp, {{"HTTP_SEC_FETCH_SITE", "Same-Origin"}}, false},
      {"foreign Origin", kOwnHttp, {{"HTTP_ORIGIN", "https://evil.example"}}, false},
      {"Origin of another port", kOwnHttp, {{"HTTP_ORIGIN", "http://nas.example:8081"}}, false},
      {"Origin of another scheme", kOwnHttps, {{"HTTP_ORIGIN", "http://nas.example"}}, false},
      {"Origin of a subdomain", kOwnHttps, {{"HTTP_ORIGIN", "https://a.nas.example"}}, false},
      {"Origin null", kOwnHttp, {{"HTTP_ORIGIN", "null"}}, false},
      {"Origin without a Host", {}, {{"HTTP_ORIGIN", "http://nas.example"}}, false},
      {"same-origin, foreign Origin",
       kOwnHttp,
       {{"HTTP_SEC_FETCH_SITE", "same-origin"}, {"HTTP_ORIGIN", "https://evil.example"}},
       false},
      {"own page",
       kOwnHttp,
       {{"HTTP_SEC_FETCH_SITE", "same-origin"}, {"HTTP_ORIGIN", "http://nas.example:8080"}},
       true},
      {"own page over HTTPS",
       kOwnHttps,
       {{"HTTP_SEC_FETCH_SITE", "same-origin"}, {"HTTP_ORIGIN", "https://NAS.example"}},
       true},
      {"typed into the address bar", kOwnHttp, {{"HTTP_SEC_FETCH_SITE", "none"}}, true},
      {"Host without its port",
       {{"HTTP_HOST", "nas.example"}, {"SERVER_PORT", "8080"}, {"REQUEST_SCHEME", "http"}},
       {{"HTTP_SEC_FETCH_SITE", "same-origin"}, {"HTTP_ORIGIN", "http://nas.example:8080"}},
       true},
      {"Host without its port, Origin of another port",
       {{"HTTP_HOST", "nas.example"}, {"SERVER_PORT", "8080"}, {"REQUEST_SCHEME", "http"}},
       {{"HTTP_ORIGIN", "http://nas.example"}},
       false},
      {"Host's port before the server's",
       {{"HTTP_HOST", "nas.example:8080"}, {"SERVER_PORT", "80"}},
       {{"HTTP_ORIGIN", "http://nas.example"}},
       false},
      {"IPv6 Host",
       {{"HTTP_HOST", "[fd00::2]:8080"}},
       {{"HTTP_ORIGIN", "http://[FD00::2]:8080"}},
       true},
      {"matching Origin, default port in Host",
       {{"HTTP_HOST", "nas.example:443"}, {"REQUEST_SCHEME", "https"}},
       {{"HTTP_ORIGIN", "https://nas.example"}},
       true},
  };
  for (const Case &tCase : aCases) {
    for (const auto &tAction : aActions) {
      SCOPED_TRACE(std::string(tCase.pszName) + ", " + tAction.pszBody);
      // Written anew for each request because a served save leaves "hi", while the act=list that
      // follows expects "hello".
      sandbox::Write_File("/volume1/docs/a.txt", "hello", 0644, sandbox::kAlice.idUser,
                          sandbox::kAlice.idGroup);
      Request oRequest;
      oRequest.strBody = tAction.pszBody;
      oRequest.mapExtraEnv = tCase.mapServer;
      // insert keeps an existing key, so a name present in both maps would retain the server's
      // value; the rows keep the two sets apart.
      oRequest.mapExtraEnv.insert(tCase.mapBrowser.begin(), tCase.mapBrowser.end());
      Reply oReply = sandbox::Run_Cgi(oRequest);
      EXPECT_EQ(oReply.iExitStatus, 0);
      EXPECT_EQ(oReply.strHeader, kHeader);
      EXPECT_EQ(oReply.strBody, tCase.bServed ? tAction.strServed : kSessionError);
      EXPECT_EQ(sandbox::Read_File("/volume1/docs/a.txt"),
                tCase.bServed ? tAction.pszFileServed : "hello");
      // Holds for served saves as well as refused requests: no entry may remain there once the
      // reply is complete.
      EXPECT_EQ(sandbox::List_Dir("/volume1/.@tmp"), "");
    }
  }
}

}  // namespace

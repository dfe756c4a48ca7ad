// The request entry, black-box against the real program: session check,
// action dispatch, and the response envelope.
#include <gtest/gtest.h>

#include "tests/sandbox.h"

namespace {

using sandbox::kHeader;
using sandbox::Reply;
using sandbox::Request;

const char kSessionError[] = "{ \"success\": false, \"error_code\": 5000 }\n";
const char kActionError[] = "{ \"success\": false, \"error_code\": 5302 }\n";

class CgiEntryTest : public testing::Test {
 protected:
  void SetUp() override { sandbox::Reset(); }
};

Reply Run_As(std::optional<std::string> strUser, const std::string &strBody) {
  Request oRequest;
  oRequest.strUser = std::move(strUser);
  oRequest.strBody = strBody;
  return sandbox::Run_Cgi(oRequest);
}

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
  EXPECT_EQ(sandbox::Read_File("/volume1/docs/a.txt"), "hello");
}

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
  EXPECT_EQ(sandbox::Read_File("/volume1/docs/a.txt"), "hello");
  EXPECT_EQ(sandbox::List_Dir("/volume1/.@tmp"), "");
}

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

}  // namespace

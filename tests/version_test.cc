// Opens with details=1 and saves with a version precondition, end to end:
// the real program, run as the test users inside the sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd_owner.h"
#include "tests/sandbox.h"
#include "text-editor/save_lock.h"

#ifndef FAULT_SHIM
#error "FAULT_SHIM must name the fault-injection library"
#endif

namespace {

using sandbox::Encode;
using sandbox::Error;
using sandbox::Reply;
using sandbox::Request;
using Params = std::vector<std::pair<std::string, std::string>>;

const std::string kBom = "\xEF\xBB\xBF";
const std::string kFrench =
    "Le garçon déçu, naïf et fâché, rêvait d'été près du château où brûlent les âtres. Voilà "
    "déjà l'hiver: à la fenêtre, la brise légère caresse les rideaux et les élèves jouent "
    "près de la rivière, à côté de l'église.\n";
const std::string kJapanese =
    "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめ"
    "した所でニャーニャー泣いていた事だけは記憶している。吾輩はここで始めて人間というものを"
    "見た。\n";

std::string Preload_List() { return sandbox::Preload_List(FAULT_SHIM); }

Reply Request_Reply(const Params &vParams, const char *pszUser = "alice") {
  Request oRequest;
  oRequest.strUser = pszUser;
  for (const auto &[strName, strValue] : vParams) {
    if (!oRequest.strBody.empty()) oRequest.strBody += "&";
    oRequest.strBody += strName + "=" + sandbox::Url_Encode(strValue);
  }
  Reply oReply = sandbox::Run_Cgi(oRequest);
  EXPECT_EQ(oReply.iExitStatus, 0) << oReply.strStderr;
  return oReply;
}

struct Candidate {
  std::string strEncoding;
  int iConfidence;
};

// An open reply with details, decoded from its JSON.
struct Details {
  bool bParsed = false;
  std::string strBody;
  std::string strContentBase64;
  std::string strEncoding;
  std::string strVersion;
  bool bLossless = false;
  bool bHasCandidates = false;
  std::vector<Candidate> vCandidates;
  bool bHasSuggestion = false;
  std::string strSuggestion;
  // "link": absent, or true.
  bool bHasLink = false;
  bool bLink = false;
};

Details Open_Details(const std::string &strVirtual, const char *pszEncoding = nullptr) {
  Params vParams = {{"act", "open"}, {"file_path", strVirtual}, {"details", "1"}};
  if (pszEncoding != nullptr) vParams.emplace_back("encoding", pszEncoding);
  Details tDetails;
  tDetails.strBody = Request_Reply(vParams).strBody;
  json_object *ptRoot = json_tokener_parse(tDetails.strBody.c_str());
  if (ptRoot == nullptr) return tDetails;
  json_object *ptContent, *ptEncoding, *ptVersion, *ptLossless, *ptCandidates;
  if (json_object_object_get_ex(ptRoot, "content", &ptContent) &&
      json_object_object_get_ex(ptRoot, "encoding", &ptEncoding) &&
      json_object_object_get_ex(ptRoot, "version", &ptVersion) &&
      json_object_object_get_ex(ptRoot, "lossless", &ptLossless) &&
      json_object_is_type(ptLossless, json_type_boolean)) {
    tDetails.bParsed = true;
    tDetails.strContentBase64 = json_object_get_string(ptContent);
    tDetails.strEncoding = json_object_get_string(ptEncoding);
    tDetails.strVersion = json_object_get_string(ptVersion);
    tDetails.bLossless = json_object_get_boolean(ptLossless);
  }
  json_object *ptLink;
  if (json_object_object_get_ex(ptRoot, "link", &ptLink)) {
    tDetails.bHasLink = true;
    tDetails.bLink =
        json_object_is_type(ptLink, json_type_boolean) && json_object_get_boolean(ptLink);
  }
  json_object *ptSuggestion;
  if (json_object_object_get_ex(ptRoot, "suggestion", &ptSuggestion)) {
    tDetails.bHasSuggestion = true;
    tDetails.strSuggestion = json_object_get_string(ptSuggestion);
  }
  if (json_object_object_get_ex(ptRoot, "candidates", &ptCandidates)) {
    tDetails.bHasCandidates = json_object_is_type(ptCandidates, json_type_array);
    for (size_t i = 0; tDetails.bHasCandidates && i < json_object_array_length(ptCandidates); ++i) {
      json_object *ptItem = json_object_array_get_idx(ptCandidates, i);
      json_object *ptName, *ptConfidence;
      if (json_object_object_get_ex(ptItem, "encoding", &ptName) &&
          json_object_object_get_ex(ptItem, "confidence", &ptConfidence) &&
          json_object_is_type(ptConfidence, json_type_int)) {
        tDetails.vCandidates.push_back(
            {json_object_get_string(ptName), json_object_get_int(ptConfidence)});
      } else {
        tDetails.bHasCandidates = false;
      }
    }
  }
  json_object_put(ptRoot);
  return tDetails;
}

// A fresh sandbox whose /docs/used.txt is alice's "old text\n", and that
// file's version as an open with details gives it.
std::string Fresh_Used_File() {
  sandbox::Reset();
  sandbox::Write_File("/volume1/docs/used.txt", "old text\n", 0666, sandbox::kAlice.idUser,
                      sandbox::kAlice.idGroup);
  return Open_Details("/docs/used.txt").strVersion;
}

Params Save_Params(const std::string &strVirtual, const std::string &strContentBase64,
                   const std::string &strEncoding, const Params &vExtra = {}) {
  Params vParams = {{"act", "save"},
                    {"file_path", strVirtual},
                    {"encoding", strEncoding},
                    {"content", strContentBase64}};
  vParams.insert(vParams.end(), vExtra.begin(), vExtra.end());
  return vParams;
}

std::string Saved_Reply(const std::string &strVersion) {
  return "{ \"success\": true, \"version\": \"" + strVersion + "\" }\n";
}

std::string Changed_Reply(const std::string &strVersion) {
  return "{ \"success\": false, \"error_code\": 5409, \"error_msg\": \"changed\", \"version\": \"" +
         strVersion + "\" }\n";
}

// The version member of a save reply, "" when there is none.
std::string Version_Of(const std::string &strBody) {
  json_object *ptRoot = json_tokener_parse(strBody.c_str());
  std::string strVersion;
  json_object *ptVersion;
  if (ptRoot != nullptr && json_object_object_get_ex(ptRoot, "version", &ptVersion)) {
    strVersion = json_object_get_string(ptVersion);
  }
  json_object_put(ptRoot);
  return strVersion;
}

// A string member of a reply, "" when there is none.
std::string Member_Of(const std::string &strBody, const char *pszKey) {
  json_object *ptRoot = json_tokener_parse(strBody.c_str());
  std::string strValue;
  json_object *ptValue;
  if (ptRoot != nullptr && json_object_object_get_ex(ptRoot, pszKey, &ptValue)) {
    strValue = json_object_get_string(ptValue);
  }
  json_object_put(ptRoot);
  return strValue;
}

using sandbox::Temp_Files;

class VersionTest : public testing::Test {
 protected:
  void SetUp() override { sandbox::Reset(); }
};

using Duration = std::chrono::steady_clock::duration;

// Milliseconds, for comparisons whose failures print them.
long Ms(Duration tTime) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(tTime).count());
}

// How long a versioned save that nobody holds up takes on this machine now:
// the median of three, of a file of its own.
Duration Unhindered_Save_Time() {
  const std::string strPath = "/volume1/docs/timing.txt";
  sandbox::Write_File(strPath, "timing\n", 0666, sandbox::kAlice.idUser, sandbox::kAlice.idGroup);
  std::vector<Duration> vTimes;
  for (int i = 0; i < 3; ++i) {
    const std::string strVersion = Open_Details("/docs/timing.txt").strVersion;
    const auto tStart = std::chrono::steady_clock::now();
    Reply oReply = Request_Reply(
        Save_Params("/docs/timing.txt", sandbox::Base64("t"), "UTF-8", {{"version", strVersion}}));
    vTimes.push_back(std::chrono::steady_clock::now() - tStart);
    EXPECT_EQ(oReply.strBody, Saved_Reply(Version_Of(oReply.strBody)));
  }
  unlink(strPath.c_str());
  std::sort(vTimes.begin(), vTimes.end());
  return vTimes[1];
}

// The longest a save that waits for a lock once, until its deadline, may
// take here: the wait, and what a save takes besides, with room to spare.
Duration One_Wait_At_Most(Duration tSave) {
  return TEXT_EDITOR::kSaveLockWait + 3 * tSave + std::chrono::milliseconds(500);
}

// Each file opened with details: "lossless" says whether saving the text
// back as the reply gives it changes the file, and "save_encoding" names the
// encoding that keeps it, which the saves then show; the file's shape ends
// the reply; the version holds across opens and moves with a touch and with
// a save.
TEST_F(VersionTest, OpenWithDetailsTellsWhetherASaveKeepsTheBytes) {
  const std::string strUtf8WithBadByte = "caf\xC3\xA9 \xFF au lait\n";
  // ISO-2022-JP as libiconv writes it, and with the JIS X 0201 Roman escape
  // that a save writes back as ASCII's.
  const std::string strJis = Encode(kJapanese, "ISO-2022-JP");
  const std::string strJisRoman = "\x1B(Jabc\x1B(B\n";
  const std::string strPng("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01", 20);
  struct Case {
    const char *pszWhat;
    std::string strBytes;
    const char *pszEncoding;  // null: detected
    const char *pszReported;
    bool bLossless;
    // The members that end the reply, after "lossless", the candidates and
    // the suggestion.
    std::string strTail;
  } aCases[] = {
      {"UTF-8", kFrench + kJapanese, nullptr, "UTF-8", true,
       R"(,"save_encoding":"UTF-8","bom":false,"line_ends":"LF","binary":false,"writable":true})"},
      {"UTF-8 named", kBom + kJapanese, "UTF-8", "UTF-8", true,
       R"(,"save_encoding":"UTF-8","bom":true,"line_ends":"LF","binary":false,"writable":true})"},
      {"ISO-8859-1", Encode(kFrench, "ISO-8859-1"), nullptr, "ISO-8859-1", true,
       R"(,"save_encoding":"ISO-8859-1","bom":false,"line_ends":"LF","binary":false,"writable":true})"},
      {"Shift_JIS", Encode(kJapanese, "SHIFT_JIS"), nullptr, "Shift_JIS", true,
       R"(,"save_encoding":"Shift_JIS","bom":false,"line_ends":"LF","binary":false,"writable":true})"},
      // Saved as "UTF-16", which is big-endian; "UTF-16LE" keeps the bytes.
      {"UTF-16LE with BOM", Encode(kBom + kFrench, "UTF-16LE"), nullptr, "UTF-16", false,
       R"(,"save_encoding":"UTF-16LE","bom":true,"line_ends":"LF","binary":false,"writable":true})"},
      {"UTF-16LE without BOM, named", Encode(kFrench, "UTF-16LE"), "UTF-16LE", "UTF-16", false,
       R"(,"save_encoding":"UTF-16LE","bom":false,"line_ends":"LF","binary":false,"writable":true})"},
      {"UTF-16LE without BOM", Encode(kFrench, "UTF-16LE"), nullptr, "UTF-16", false,
       R"(,"save_encoding":"UTF-16LE","bom":false,"line_ends":"LF","binary":false,"writable":true})"},
      {"UTF-16BE with BOM", Encode(kBom + kFrench, "UTF-16BE"), nullptr, "UTF-16", true,
       R"(,"save_encoding":"UTF-16","bom":true,"line_ends":"LF","binary":false,"writable":true})"},
      // No name gives these bytes back.
      {"an illegal byte, dropped on open", strUtf8WithBadByte, "UTF-8", "UTF-8", false,
       R"(,"bom":false,"line_ends":"LF","binary":false,"writable":true})"},
      {"ISO-2022-JP", strJis, nullptr, "ISO-2022-JP", true,
       R"(,"save_encoding":"ISO-2022-JP","bom":false,"line_ends":"LF","binary":false,"writable":true})"},
      {"ISO-2022-JP, JIS Roman", strJisRoman, "ISO-2022-JP", "ISO-2022-JP", false,
       R"(,"bom":false,"line_ends":"LF","binary":false,"writable":true})"},
      {"empty", "", nullptr, "UTF-8", true,
       R"(,"save_encoding":"UTF-8","bom":false,"line_ends":"none","binary":false,"writable":true})"},
      {"CR LF", "one\r\ntwo\r\n", "UTF-8", "UTF-8", true,
       R"(,"save_encoding":"UTF-8","bom":false,"line_ends":"CRLF","binary":false,"writable":true})"},
      {"CR", "one\rtwo\r", "UTF-8", "UTF-8", true,
       R"(,"save_encoding":"UTF-8","bom":false,"line_ends":"CR","binary":false,"writable":true})"},
      {"CR LF and LF", "one\r\ntwo\nthree", "UTF-8", "UTF-8", true,
       R"(,"save_encoding":"UTF-8","bom":false,"line_ends":"mixed","binary":false,"writable":true})"},
      {"LF and CR", "one\ntwo\rthree", "UTF-8", "UTF-8", true,
       R"(,"save_encoding":"UTF-8","bom":false,"line_ends":"mixed","binary":false,"writable":true})"},
      {"UTF-16 CR LF", Encode("one\r\ntwo", "UTF-16LE"), "UTF-16LE", "UTF-16", false,
       R"(,"save_encoding":"UTF-16LE","bom":false,"line_ends":"CRLF","binary":false,"writable":true})"},
      // Escapes, bells, backspaces, tabs, vertical tabs and form feeds are
      // text; NUL and the other controls are not.
      {"terminal colours and a form feed", "\x1B[31mred\x1B[0m\a\b\t\v\f\x7F", "UTF-8", "UTF-8",
       true,
       R"(,"save_encoding":"UTF-8","bom":false,"line_ends":"none","binary":false,"writable":true})"},
      {"a NUL", std::string("some text, then a NUL: \0 and more", 33), "UTF-8", "UTF-8", true,
       R"(,"save_encoding":"UTF-8","bom":false,"line_ends":"none","binary":true,"writable":true})"},
      {"a PNG", strPng, "ISO-8859-1", "ISO-8859-1", true,
       R"(,"save_encoding":"ISO-8859-1","bom":false,"line_ends":"mixed","binary":true,"writable":true})"},
      {"SUB", "end\x1A", "UTF-8", "UTF-8", true,
       R"(,"save_encoding":"UTF-8","bom":false,"line_ends":"none","binary":true,"writable":true})"},
  };
  const std::string strPath = "/volume1/docs/file.txt";
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Write_File(strPath, tCase.strBytes, 0666);
    Details tFirst = Open_Details("/docs/file.txt", tCase.pszEncoding);
    ASSERT_TRUE(tFirst.bParsed) << tFirst.strBody;
    EXPECT_EQ(tFirst.strEncoding, tCase.pszReported);
    EXPECT_EQ(tFirst.bLossless, tCase.bLossless);
    // Today's members first, unchanged.
    const std::string strPlain = "{\"success\":true,\"content\":\"" + tFirst.strContentBase64 +
                                 "\",\"encoding\":\"" + tCase.pszReported + "\",\"version\":";
    EXPECT_EQ(tFirst.strBody.substr(0, strPlain.size()), strPlain);
    ASSERT_GE(tFirst.strBody.size(), tCase.strTail.size());
    EXPECT_EQ(tFirst.strBody.substr(tFirst.strBody.size() - tCase.strTail.size()), tCase.strTail);
    // Candidates come with detection only.
    EXPECT_EQ(tFirst.bHasCandidates, tCase.pszEncoding == nullptr) << tFirst.strBody;
    EXPECT_FALSE(tFirst.strVersion.empty());
    EXPECT_EQ(Open_Details("/docs/file.txt", tCase.pszEncoding).strVersion, tFirst.strVersion);

    struct timespec aTimes[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ASSERT_EQ(utimensat(AT_FDCWD, strPath.c_str(), aTimes, 0), 0);
    Details tTouched = Open_Details("/docs/file.txt", tCase.pszEncoding);
    EXPECT_NE(tTouched.strVersion, tFirst.strVersion);

    // The claims against real saves of the text as it came, in place and
    // through a new file: in the reported encoding, and in the one that
    // keeps the bytes.
    const std::string strSaveEncoding = Member_Of(tFirst.strBody, "save_encoding");
    for (const char *pszKeep : {"0", "1"}) {
      sandbox::Write_File(strPath, tCase.strBytes, 0666);
      const std::string strBefore = Open_Details("/docs/file.txt", tCase.pszEncoding).strVersion;
      Reply oSaved =
          Request_Reply(Save_Params("/docs/file.txt", tFirst.strContentBase64, tFirst.strEncoding,
                                    {{"force_save", "1"}, {"keep_permission", pszKeep}}));
      EXPECT_EQ(oSaved.strBody, sandbox::kSuccess);
      EXPECT_EQ(sandbox::Read_File(strPath) == tCase.strBytes, tCase.bLossless) << pszKeep;
      EXPECT_NE(Open_Details("/docs/file.txt", tCase.pszEncoding).strVersion, strBefore);
      if (strSaveEncoding.empty()) continue;
      sandbox::Write_File(strPath, "other\n", 0666);
      oSaved = Request_Reply(Save_Params("/docs/file.txt", tFirst.strContentBase64, strSaveEncoding,
                                         {{"force_save", "1"}, {"keep_permission", pszKeep}}));
      EXPECT_EQ(oSaved.strBody, sandbox::kSuccess);
      EXPECT_TRUE(sandbox::Read_File(strPath) == tCase.strBytes) << pszKeep;
    }
  }
}

// "writable": what the share and the file's permission let the user do,
// asked as the user.
TEST_F(VersionTest, OpenWithDetailsTellsWhetherTheUserMayWriteTheFile) {
  sandbox::Write_File("/volume1/docs/alices.txt", "text", 0644, sandbox::kAlice.idUser,
                      sandbox::kAlice.idGroup);
  sandbox::Write_File("/volume1/docs/editors.txt", "text", 0664, 0, sandbox::kEditorsGid);
  sandbox::Write_File("/volume1/public/open.txt", "text", 0666);
  struct Case {
    const char *pszUser;
    const char *pszFile;
    bool bWritable;
  } aCases[] = {
      {"alice", "/docs/alices.txt", true},
      {"bob", "/docs/alices.txt", false},  // may read it, not write it
      {"bob", "/docs/editors.txt", true},  // through the group "editors"
      {"carol", "/docs/editors.txt", false},
      {"alice", "/public/open.txt", false},  // a read-only share
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(std::string(tCase.pszUser) + " " + tCase.pszFile);
    Reply oReply = Request_Reply(
        {{"act", "open"}, {"file_path", tCase.pszFile}, {"encoding", "UTF-8"}, {"details", "1"}},
        tCase.pszUser);
    const std::string strTail = std::string(R"(,"line_ends":"none","binary":false,"writable":)") +
                                (tCase.bWritable ? "true}" : "false}");
    ASSERT_GE(oReply.strBody.size(), strTail.size()) << oReply.strBody;
    EXPECT_EQ(oReply.strBody.substr(oReply.strBody.size() - strTail.size()), strTail);
  }
}

// The detector's other matches: each a name the program opens the file in,
// none of them the one the open used, best first, at most five.
TEST_F(VersionTest, CandidatesAreOtherNamesTheOpenAccepts) {
  const std::string kRussian =
      "Широкая электрификация южных губерний даст мощный толчок подъёму сельского хозяйства. "
      "Съешь же ещё этих мягких французских булок, да выпей чаю.\n";
  for (const std::string &strBytes :
       {Encode(kFrench, "ISO-8859-1"), Encode(kRussian, "CP1251"), Encode(kJapanese, "EUC-JP")}) {
    sandbox::Write_File("/volume1/docs/file.txt", strBytes, 0666);
    Details tDetails = Open_Details("/docs/file.txt");
    SCOPED_TRACE(tDetails.strBody);
    ASSERT_TRUE(tDetails.bParsed);
    ASSERT_TRUE(tDetails.bHasCandidates);
    EXPECT_FALSE(tDetails.vCandidates.empty());
    EXPECT_LE(tDetails.vCandidates.size(), 5u);
    int iLast = 100;
    for (const Candidate &tCandidate : tDetails.vCandidates) {
      EXPECT_NE(tCandidate.strEncoding, tDetails.strEncoding);
      EXPECT_LE(tCandidate.iConfidence, iLast);
      iLast = tCandidate.iConfidence;
      Details tReopened = Open_Details("/docs/file.txt", tCandidate.strEncoding.c_str());
      EXPECT_TRUE(tReopened.bParsed) << tCandidate.strEncoding << ": " << tReopened.strBody;
    }
  }
  // A file of ASCII only: whatever ICU lists is checked the same way, and
  // nothing is listed twice.
  sandbox::Write_File("/volume1/docs/file.txt", "plain text\n", 0666);
  Details tAscii = Open_Details("/docs/file.txt", "auto");
  ASSERT_TRUE(tAscii.bHasCandidates) << tAscii.strBody;
  for (size_t i = 0; i < tAscii.vCandidates.size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      EXPECT_NE(tAscii.vCandidates[i].strEncoding, tAscii.vCandidates[k].strEncoding);
    }
  }
}

// A second detector's opinion: each sample is one that ICU reads in another
// charset than its own, the suggestion names the right one, and the file
// reopened in it and saved back keeps its bytes.
TEST_F(VersionTest, SuggestionNamesTheRightCharsetWhereTheDetectorIsWrong) {
  struct Case {
    const char *pszText;
    const char *pszCharset;   // the sample's own, for GNU libiconv
    const char *pszEncoding;  // null: detected
    const char *pszReported;  // what ICU's pick is reported as
    const char *pszSuggestion;
  } aCases[] = {
      {"В чащах юга жил бы цитрус? Да, но фальшивый экземпляр!\n", "CP1251", nullptr, "UTF-16",
       "windows-1251"},
      {"Съешь же ещё этих мягких французских булок, да выпей чаю.\n", "KOI8-R", nullptr, "UTF-16",
       "KOI8-R"},
      {"Ξεσκεπάζω την ψυχοφθόρα βδελυγμία. Άργησα!\n", "CP1253", nullptr, "ISO-8859-7",
       "windows-1253"},
      // ICU names this "ISO-8859-8-I", which the converter knows as ISO-8859-8.
      {"שלום עולם! זהו טקסט קצר בעברית.\n", "CP1255", "ISO-8859-8", "ISO-8859-8", "windows-1255"},
      {"Zażółć gęślą jaźń, pchnąć w tę łódź jeża lub ośm skrzyń fig.\n", "CP1250", nullptr,
       "windows-1252", "windows-1250"},
      {"日本語のテキスト\n", "SHIFT_JIS", nullptr, "windows-1252", "Shift_JIS"},
      {"臺北是臺灣的首都。", "BIG5", nullptr, "ISO-8859-1", "Big5"},
      {"สวัสดีครับ วันนี้อากาศดีมาก\n", "TIS-620", nullptr, "GB18030", "TIS-620"},
  };
  const std::string strPath = "/volume1/docs/sample.txt";
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszSuggestion);
    const std::string strBytes = Encode(tCase.pszText, tCase.pszCharset);
    sandbox::Write_File(strPath, strBytes, 0666);
    Details tOpened = Open_Details("/docs/sample.txt", tCase.pszEncoding);
    ASSERT_TRUE(tOpened.bParsed) << tOpened.strBody;
    EXPECT_EQ(tOpened.strEncoding, tCase.pszReported);
    EXPECT_EQ(tOpened.strSuggestion, tCase.pszSuggestion) << tOpened.strBody;

    Details tReopened = Open_Details("/docs/sample.txt", tCase.pszSuggestion);
    ASSERT_TRUE(tReopened.bParsed) << tReopened.strBody;
    EXPECT_EQ(tReopened.strContentBase64, sandbox::Base64(tCase.pszText));
    EXPECT_TRUE(tReopened.bLossless);
    EXPECT_FALSE(tReopened.bHasSuggestion) << tReopened.strBody;
    Reply oSaved =
        Request_Reply(Save_Params("/docs/sample.txt", tReopened.strContentBase64,
                                  tReopened.strEncoding, {{"version", tReopened.strVersion}}));
    EXPECT_EQ(oSaved.strBody, Saved_Reply(Version_Of(oSaved.strBody)));
    EXPECT_TRUE(sandbox::Read_File(strPath) == strBytes);
  }
}

TEST_F(VersionTest, NoSuggestionWhereItWouldNotHelp) {
  struct Case {
    const char *pszWhat;
    std::string strBytes;
  } aCases[] = {
      {"both detectors agree", "Grüße aus Köln, das ist schön.\n"},
      {"plain ASCII", "plain text\n"},
      // uchardet says Shift_JIS, in which 0x85 0x40 is no character.
      {"the suggested charset would drop bytes",
       Encode("日本語のテキスト", "SHIFT_JIS") + "\x85\x40\n"},
      {"an empty file", ""},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Write_File("/volume1/docs/sample.txt", tCase.strBytes, 0666);
    Details tOpened = Open_Details("/docs/sample.txt");
    ASSERT_TRUE(tOpened.bParsed) << tOpened.strBody;
    EXPECT_FALSE(tOpened.bHasSuggestion) << tOpened.strBody;
  }
}

// A versioned save compares and writes the file the open read: through a
// link inside the share, the file it leads to (the link stays), and a file
// of the user's with other names keeps its inode, so every name has the
// text. A save without a version keeps replacing the name.
TEST_F(VersionTest, VersionedSaveWritesTheFileTheOpenRead) {
  const std::string strDocs = "/volume1/docs";
  struct Case {
    const char *pszWhat;
    const char *pszLink;  // notes.txt -> this; null: a second hard link other.txt
    uid_t idOwner;
    bool bVersioned;
    // What the open says and what is there after the save.
    bool bLinkReported;
    bool bLinkKept;
    bool bOtherNameSeesIt;  // the real file (or the other hard link) has the new text
  } aCases[] = {
      {"relative link inside the share", "real/notes.txt", sandbox::kAlice.idUser, true, true, true,
       true},
      {"absolute link inside the share", "/volume1/docs/real/notes.txt", sandbox::kAlice.idUser,
       true, true, true, true},
      {"link, saved without a version", "real/notes.txt", sandbox::kAlice.idUser, false, true,
       false, false},
      {"two hard links, the user's file", nullptr, sandbox::kAlice.idUser, true, false, false,
       true},
      {"two hard links, saved without a version", nullptr, sandbox::kAlice.idUser, false, false,
       false, false},
      {"two hard links, bob's file", nullptr, sandbox::kBob.idUser, true, false, false, false},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    const std::string strName = strDocs + "/notes.txt";
    std::string strOther;
    if (tCase.pszLink != nullptr) {
      ASSERT_EQ(mkdir((strDocs + "/real").c_str(), 0777), 0);
      ASSERT_EQ(chmod((strDocs + "/real").c_str(), 0777), 0);
      strOther = strDocs + "/real/notes.txt";
      sandbox::Write_File(strOther, "real text\n", 0666, tCase.idOwner, tCase.idOwner);
      ASSERT_EQ(symlink(tCase.pszLink, strName.c_str()), 0);
    } else {
      strOther = strDocs + "/other.txt";
      sandbox::Write_File(strName, "real text\n", 0666, tCase.idOwner, tCase.idOwner);
      ASSERT_EQ(link(strName.c_str(), strOther.c_str()), 0);
    }
    struct stat tBefore;
    ASSERT_EQ(stat(strOther.c_str(), &tBefore), 0);

    const Details tOpened = Open_Details("/docs/notes.txt");
    ASSERT_TRUE(tOpened.bParsed) << tOpened.strBody;
    EXPECT_EQ(tOpened.bHasLink, tCase.bLinkReported);
    EXPECT_EQ(tOpened.bLink, tCase.bLinkReported);
    Params vExtra = {{"force_save", "1"}};
    if (tCase.bVersioned) vExtra = {{"version", tOpened.strVersion}};
    Reply oSaved = Request_Reply(
        Save_Params("/docs/notes.txt", sandbox::Base64("new text\n"), "UTF-8", vExtra));
    if (tCase.bVersioned) {
      EXPECT_EQ(oSaved.strBody, Saved_Reply(Version_Of(oSaved.strBody)));
      EXPECT_EQ(Open_Details("/docs/notes.txt").strVersion, Version_Of(oSaved.strBody));
    } else {
      EXPECT_EQ(oSaved.strBody, sandbox::kSuccess);
    }
    EXPECT_EQ(sandbox::Read_File(strName), "new text\n");
    struct stat tName;
    ASSERT_EQ(lstat(strName.c_str(), &tName), 0);
    EXPECT_EQ(S_ISLNK(tName.st_mode), tCase.bLinkKept);
    EXPECT_EQ(sandbox::Read_File(strOther), tCase.bOtherNameSeesIt ? "new text\n" : "real text\n");
    struct stat tOther;
    ASSERT_EQ(stat(strOther.c_str(), &tOther), 0);
    if (tCase.bOtherNameSeesIt) {
      EXPECT_EQ(tOther.st_uid, tCase.idOwner);
      EXPECT_EQ(tOther.st_mode, tBefore.st_mode);
    }
    EXPECT_EQ(Temp_Files(), "");
  }
}

TEST_F(VersionTest, SaveGoesOnOnlyWhileTheFileHasTheVersion) {
  const std::string strPath = "/volume1/docs/notes.txt";
  const std::string strNew = sandbox::Base64("new text\n");
  struct Case {
    const char *pszWhat;
    const char *pszShare;  // "docs" (rename) or "outside" (another file system)
    const char *pszKeep;
  } aCases[] = {
      {"through a temporary file", "docs", "0"},
      {"in place", "docs", "1"},
      {"on another file system", "outside", "0"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    const std::string strDir =
        std::string(tCase.pszShare) == "docs" ? "/volume1/docs" : sandbox::kOutsideDir;
    const std::string strFile = strDir + "/notes.txt";
    const std::string strVirtual = std::string("/") + tCase.pszShare + "/notes.txt";
    const Params vKeep = {{"keep_permission", tCase.pszKeep}};
    sandbox::Write_File(strFile, "old text\n", 0666, sandbox::kAlice.idUser,
                        sandbox::kAlice.idGroup);
    struct stat tBefore;
    ASSERT_EQ(stat(strFile.c_str(), &tBefore), 0);
    const std::string strOpened = Open_Details(strVirtual).strVersion;
    ASSERT_FALSE(strOpened.empty());

    // No file must be there: refused, with the version that is.
    Params vEmpty = vKeep;
    vEmpty.emplace_back("version", "");
    EXPECT_EQ(Request_Reply(Save_Params(strVirtual, strNew, "UTF-8", vEmpty)).strBody,
              Changed_Reply(strOpened));
    Params vWrong = vKeep;
    vWrong.emplace_back("version", strOpened + "0");
    EXPECT_EQ(Request_Reply(Save_Params(strVirtual, strNew, "UTF-8", vWrong)).strBody,
              Changed_Reply(strOpened));
    EXPECT_EQ(sandbox::Read_File(strFile), "old text\n");

    // The version that is there: saved, without Force, and the new version
    // is the one the next open gives.
    Params vMatch = vKeep;
    vMatch.emplace_back("version", strOpened);
    Reply oSaved = Request_Reply(Save_Params(strVirtual, strNew, "UTF-8", vMatch));
    const std::string strSaved = Version_Of(oSaved.strBody);
    EXPECT_EQ(oSaved.strBody, Saved_Reply(strSaved));
    EXPECT_NE(strSaved, strOpened);
    EXPECT_EQ(sandbox::Read_File(strFile), "new text\n");
    EXPECT_EQ(Open_Details(strVirtual).strVersion, strSaved);
    struct stat tAfter;
    ASSERT_EQ(stat(strFile.c_str(), &tAfter), 0);
    EXPECT_EQ(tAfter.st_ino == tBefore.st_ino, std::string(tCase.pszKeep) == "1");

    // The opened version is stale now; the returned one saves again.
    EXPECT_EQ(
        Request_Reply(Save_Params(strVirtual, sandbox::Base64("lost\n"), "UTF-8", vMatch)).strBody,
        Changed_Reply(strSaved));
    EXPECT_EQ(sandbox::Read_File(strFile), "new text\n");
    Params vAgain = vKeep;
    vAgain.emplace_back("version", strSaved);
    Reply oAgain =
        Request_Reply(Save_Params(strVirtual, sandbox::Base64("third\n"), "UTF-8", vAgain));
    EXPECT_EQ(oAgain.strBody, Saved_Reply(Version_Of(oAgain.strBody)));
    EXPECT_EQ(sandbox::Read_File(strFile), "third\n");

    // A missing file: any version but "" is a change; "" makes the file.
    ASSERT_EQ(unlink(strFile.c_str()), 0);
    EXPECT_EQ(Request_Reply(Save_Params(strVirtual, strNew, "UTF-8", vMatch)).strBody,
              Changed_Reply(""));
    EXPECT_FALSE(sandbox::Exists(strFile));
    Reply oMade = Request_Reply(Save_Params(strVirtual, strNew, "UTF-8", vEmpty));
    EXPECT_EQ(oMade.strBody, Saved_Reply(Version_Of(oMade.strBody)));
    EXPECT_EQ(Open_Details(strVirtual).strVersion, Version_Of(oMade.strBody));
    EXPECT_EQ(sandbox::Read_File(strFile), "new text\n");
    EXPECT_EQ(Temp_Files(), "");
  }
}

TEST_F(VersionTest, PreconditionRefusalsAndTheUsualChecks) {
  mkdir("/volume1/docs/dir", 0777);
  ASSERT_EQ(symlink("dir", "/volume1/docs/link"), 0);
  sandbox::Write_File("/volume1/public/file.txt", "read only", 0666);
  // bob's files that alice may write but not read, or neither.
  sandbox::Write_File("/volume1/docs/write-only.txt", "bob's text", 0622, sandbox::kBob.idUser,
                      sandbox::kBob.idGroup);
  sandbox::Write_File("/volume1/docs/closed.txt", "bob's text", 0600, sandbox::kBob.idUser,
                      sandbox::kBob.idGroup);
  mkdir("/volume1/docs/closed-dir", 0700);
  const std::string strContent = sandbox::Base64("text");
  struct Case {
    const char *pszWhat;
    const char *pszUser;
    std::string strVirtual;
    std::string strVersion;
    std::string strExpected;
  } aCases[] = {
      {"a directory", "alice", "/docs/dir", "", ""},
      {"a symbolic link", "alice", "/docs/link", "", ""},
      {"a read-only share", "alice", "/public/file.txt", "", Error(5025)},
      {"a share the user may not use", "bob", "/locked/new.txt", "", Error(5025)},
      // A version is told only to a user who may read the file, as an open
      // would read it.
      {"a file the user may write but not read", "alice", "/docs/write-only.txt", "", Error(5025)},
      {"the same with a wrong version", "alice", "/docs/write-only.txt", "1-2-3", Error(5025)},
      {"a file the user may not open", "alice", "/docs/closed.txt", "", Error(5025)},
      {"a directory the user may not read", "alice", "/docs/closed-dir", "", Error(5025)},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    Reply oReply = Request_Reply(
        Save_Params(tCase.strVirtual, strContent, "UTF-8", {{"version", tCase.strVersion}}),
        tCase.pszUser);
    if (tCase.strExpected.empty()) {
      // Not a file the open reads: never the version a client holds.
      EXPECT_EQ(oReply.strBody, Changed_Reply(Version_Of(oReply.strBody)));
      EXPECT_FALSE(Version_Of(oReply.strBody).empty());
    } else {
      EXPECT_EQ(oReply.strBody, tCase.strExpected);
    }
  }
  EXPECT_EQ(sandbox::Read_File("/volume1/public/file.txt"), "read only");
  EXPECT_EQ(sandbox::Read_File("/volume1/docs/write-only.txt"), "bob's text");
  EXPECT_EQ(sandbox::Read_File("/volume1/docs/closed.txt"), "bob's text");
  EXPECT_EQ(sandbox::List_Dir("/volume1/docs/dir"), "");
  EXPECT_EQ(Temp_Files(), "");
}

// A versioned save that fails leaves the file and its version as they were.
TEST_F(VersionTest, FailedSaveWithAVersionKeepsTheFile) {
  const std::string strPath = "/volume1/docs/notes.txt";
  sandbox::Write_File(strPath, "old text\n", 0666, sandbox::kAlice.idUser, sandbox::kAlice.idGroup);
  const std::string strVersion = Open_Details("/docs/notes.txt").strVersion;
  struct Case {
    const char *pszWhat;
    const char *pszFile;
    std::string strVersion;
    const char *pszCall;
    const char *pszPath;
    std::string strExpected;
  } aCases[] = {
      {"rename", "/docs/notes.txt", strVersion, "rename", "/volume1/.@tmp/text_editor.",
       Error(5034, "-5")},
      {"rename of a new file", "/docs/new.txt", "", "rename", "/volume1/.@tmp/text_editor.",
       Error(5034, "-5")},
      {"temporary file write", "/docs/notes.txt", strVersion, "write",
       "/volume1/.@tmp/text_editor.", Error(5034, "-161")},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    Request oRequest;
    oRequest.strBody = "act=save&encoding=UTF-8&content=" + sandbox::Base64("new") +
                       "&file_path=" + tCase.pszFile + "&version=" + tCase.strVersion;
    oRequest.strPreload = Preload_List();
    oRequest.mapExtraEnv = {
        {"FAULT_CALL", tCase.pszCall}, {"FAULT_PATH", tCase.pszPath}, {"FAULT_ERRNO", "5"}};
    EXPECT_EQ(sandbox::Run_Cgi(oRequest).strBody, tCase.strExpected);
    EXPECT_EQ(sandbox::Read_File(strPath), "old text\n");
    EXPECT_EQ(Open_Details("/docs/notes.txt").strVersion, strVersion);
    EXPECT_FALSE(sandbox::Exists("/volume1/docs/new.txt"));
    EXPECT_EQ(Temp_Files(), "");
  }
}

// Only the program can take a save's lock: a reader's lock on the file
// (here root's, on a file everyone may read) delays no save. A save that
// waited for it would wait a whole lock deadline; the same two saves of a
// file nobody holds tell how long they take here.
TEST_F(VersionTest, AReadersLockOnTheFileDelaysNoSave) {
  auto Two_Saves = [](const std::string &strVirtual, const std::string &strPath,
                      const std::string &strVersion) {
    const auto tStart = std::chrono::steady_clock::now();
    Reply oVersioned = Request_Reply(
        Save_Params(strVirtual, sandbox::Base64("new"), "UTF-8", {{"version", strVersion}}));
    EXPECT_EQ(oVersioned.strBody, Saved_Reply(Version_Of(oVersioned.strBody)));
    EXPECT_EQ(sandbox::Read_File(strPath), "new");
    Reply oForced = Request_Reply(Save_Params(strVirtual, sandbox::Base64("newer"), "UTF-8",
                                              {{"force_save", "1"}, {"keep_permission", "1"}}));
    EXPECT_EQ(oForced.strBody, "{ \"success\": true }\n");
    EXPECT_EQ(sandbox::Read_File(strPath), "newer");
    return std::chrono::steady_clock::now() - tStart;
  };
  const std::string strFree = "/volume1/docs/free.txt";
  sandbox::Write_File(strFree, "old text\n", 0666);
  const Duration tFree =
      Two_Saves("/docs/free.txt", strFree, Open_Details("/docs/free.txt").strVersion);

  const std::string strPath = "/volume1/docs/held.txt";
  sandbox::Write_File(strPath, "old text\n", 0666);
  const std::string strVersion = Open_Details("/docs/held.txt").strVersion;
  const int fdHeld = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fdHeld, 0);
  ASSERT_EQ(flock(fdHeld, LOCK_EX), 0);
  struct flock tRange = {};
  tRange.l_type = F_RDLCK;
  tRange.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fdHeld, F_OFD_SETLK, &tRange), 0);

  const Duration tHeld = Two_Saves("/docs/held.txt", strPath, strVersion);
  EXPECT_LT(Ms(tHeld), Ms(tFree + TEXT_EDITOR::kSaveLockWait * 4 / 5))
      << "ms for the two saves of the held file against " << Ms(tFree)
      << " ms for a free one's: a save waited for the reader's lock";
  EXPECT_EQ(Temp_Files(), "");
  close(fdHeld);
}

// A versioned save replaces or rewrites a file only while no other program
// has it open for writing (a desktop editor, a running tee, smbd for an SMB
// client that writes it): otherwise 5409 "in use" with the version, and the
// file is as it was. A reader delays nothing; a save without a version
// writes the file whoever has it open.
TEST_F(VersionTest, AVersionedSaveLeavesAFileAnotherProgramWritesAlone) {
  const std::string strPath = "/volume1/docs/used.txt";
  enum Holder { kWriter, kReadWriter, kReader, kClosedWriter };
  struct Case {
    const char *pszWhat;
    Holder eHolder;
    bool bInPlace;
    bool bVersioned;
    bool bInUse;
  } aCases[] = {
      {"a writer, through a temporary file", kWriter, false, true, true},
      {"a writer, in place", kWriter, true, true, true},
      {"a reader and writer", kReadWriter, false, true, true},
      {"a reader", kReader, false, true, false},
      {"a reader, in place", kReader, true, true, false},
      {"a writer that has closed the file", kClosedWriter, false, true, false},
      {"a writer, a save without a version", kWriter, false, false, false},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    const std::string strVersion = Fresh_Used_File();
    const int iFlags = tCase.eHolder == kWriter         ? O_WRONLY
                       : tCase.eHolder == kReadWriter   ? O_RDWR
                       : tCase.eHolder == kClosedWriter ? O_WRONLY
                                                        : O_RDONLY;
    TEXT_EDITOR::Fd_Owner oHeld(open(strPath.c_str(), iFlags | O_CLOEXEC));
    ASSERT_GE(oHeld.Get(), 0);
    if (tCase.eHolder == kClosedWriter) oHeld.Close();
    Params vExtra;
    if (tCase.bVersioned) vExtra.emplace_back("version", strVersion);
    if (!tCase.bVersioned) vExtra.emplace_back("force_save", "1");
    if (tCase.bInPlace) vExtra.emplace_back("keep_permission", "1");
    const auto tStart = std::chrono::steady_clock::now();
    Reply oSaved = Request_Reply(
        Save_Params("/docs/used.txt", sandbox::Base64("new text\n"), "UTF-8", vExtra));
    if (tCase.bInUse) {
      EXPECT_EQ(oSaved.strBody,
                "{ \"success\": false, \"error_code\": 5409, \"error_msg\": "
                "\"in use\", \"version\": \"" +
                    strVersion + "\" }\n");
      EXPECT_EQ(sandbox::Read_File(strPath), "old text\n");
    } else {
      EXPECT_EQ(oSaved.strBody, tCase.bVersioned ? Saved_Reply(Version_Of(oSaved.strBody))
                                                 : std::string(sandbox::kSuccess));
      EXPECT_EQ(sandbox::Read_File(strPath), "new text\n");
    }
    // Nobody waits for the save, nor the save for anybody.
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(5));
    EXPECT_EQ(Temp_Files(), "");
  }
}

// With details=1 a refused versioned save says why after the version: the
// file changed since the open, or another program has it open for writing,
// both found at the save's check of its target.
TEST_F(VersionTest, RefusedVersionedSaveWithDetailsSaysWhy) {
  const std::string strPath = "/volume1/docs/used.txt";
  struct Case {
    const char *pszWhat;
    bool bHeld;     // another program has the file open for writing
    bool bCurrent;  // the save names the version the file has
    const char *pszMessage;
  } aCases[] = {
      {"changed since the open", false, false, "changed"},
      {"in use by another program", true, true, "in use"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    const std::string strVersion = Fresh_Used_File();
    TEXT_EDITOR::Fd_Owner oHeld(tCase.bHeld ? open(strPath.c_str(), O_WRONLY | O_CLOEXEC) : -1);
    if (tCase.bHeld) {
      ASSERT_GE(oHeld.Get(), 0);
    }
    // "": the save expects no file there.
    const Params vExtra = {{"version", tCase.bCurrent ? strVersion : ""}, {"details", "1"}};
    const Reply oSaved = Request_Reply(
        Save_Params("/docs/used.txt", sandbox::Base64("new text\n"), "UTF-8", vExtra));
    EXPECT_EQ(oSaved.strBody, std::string("{ \"success\": false, \"error_code\": 5409, ") +
                                  "\"error_msg\": \"" + tCase.pszMessage + "\", \"version\": \"" +
                                  strVersion + "\", \"reason\": \"" + tCase.pszMessage +
                                  "\", \"step\": \"check\" }\n");
    EXPECT_EQ(sandbox::Read_File(strPath), "old text\n");
    EXPECT_EQ(Temp_Files(), "");
  }
}

// A program that opens the file for writing while a versioned save is
// writing its temporary file waits for the save's lease; the save then does
// not rename over the file the program is about to write (its writes would
// go to an unlinked file): 5409 "in use", and the program's writes land in
// the file that keeps the name.
TEST_F(VersionTest, AWriterThatOpensDuringTheSaveKeepsItsWrites) {
  const std::string strPath = "/volume1/docs/late.txt";
  sandbox::Write_File(strPath, "old text\n", 0666, sandbox::kAlice.idUser, sandbox::kAlice.idGroup);
  const std::string strVersion = Open_Details("/docs/late.txt").strVersion;
  Reply oSaved;
  std::thread oSaver([&] {
    Request oRequest;
    oRequest.strBody = "act=save&file_path=/docs/late.txt&encoding=UTF-8&version=" +
                       sandbox::Url_Encode(strVersion) +
                       "&content=" + sandbox::Url_Encode(sandbox::Base64("editor's text\n"));
    oRequest.strPreload = Preload_List();
    oRequest.mapExtraEnv = {{"FAULT_CALL", "fsync"},
                            {"FAULT_PATH", "/volume1/.@tmp/text_editor."},
                            {"FAULT_DELAY_MS", "1500"}};
    oSaved = sandbox::Run_Cgi(oRequest);
  });
  // The lease is taken before the temporary file is made.
  for (int i = 0; i < 300 && Temp_Files().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(Temp_Files(), "");
  const auto tStart = std::chrono::steady_clock::now();
  TEXT_EDITOR::Fd_Owner oWriter(open(strPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  const auto tWaited = std::chrono::steady_clock::now() - tStart;
  ASSERT_GE(oWriter.Get(), 0);
  const std::string strMine = "client's text\n";
  EXPECT_EQ(write(oWriter.Get(), strMine.data(), strMine.size()),
            static_cast<ssize_t>(strMine.size()));
  oWriter.Close();
  oSaver.join();
  EXPECT_EQ(oSaved.strBody,
            "{ \"success\": false, \"error_code\": 5409, \"error_msg\": \"in use\", "
            "\"version\": \"" +
                strVersion + "\" }\n");
  EXPECT_EQ(sandbox::Read_File(strPath), strMine);
  // The writer waited for the save, not for the kernel's lease-break time.
  EXPECT_LT(tWaited, std::chrono::seconds(20));
  EXPECT_EQ(Temp_Files(), "");
}

// A save whose lock another save holds waits for it once, for the whole
// save: one with a version is then told of the change (5409 with the
// version the file has), one without goes on. The holder stays in its
// rename until both have answered.
TEST_F(VersionTest, ASaveThatCannotLockInTimeIsToldOfTheChange) {
  const Duration tSave = Unhindered_Save_Time();
  const std::string strPath = "/volume1/docs/slow.txt";
  sandbox::Write_File(strPath, "old text\n", 0666, sandbox::kAlice.idUser, sandbox::kAlice.idGroup);
  const std::string strVersion = Open_Details("/docs/slow.txt").strVersion;
  // The first save holds the lock in its rename until this file is gone.
  const std::string strRelease = "/tmp/sandbox/release-slow";
  sandbox::Write_File(strRelease, "", 0644);
  Reply oSlow;
  std::atomic<bool> bHolderDone{false};
  std::thread oHolder([&] {
    Request oRequest;
    oRequest.strBody = "act=save&file_path=/docs/slow.txt&encoding=UTF-8&force_save=1&content=" +
                       sandbox::Url_Encode(sandbox::Base64("slow"));
    oRequest.strPreload = Preload_List();
    oRequest.mapExtraEnv = {{"FAULT_CALL", "rename"},
                            {"FAULT_PATH", "/volume1/.@tmp/text_editor."},
                            {"FAULT_WAIT_GONE", strRelease}};
    oRequest.iTimeoutSeconds = 120;
    oSlow = sandbox::Run_Cgi(oRequest);
    bHolderDone = true;
  });
  // Until its temporary file is there, it has not reached the rename.
  for (int i = 0; i < 3000 && Temp_Files().empty() && !bHolderDone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(Temp_Files(), "") << "the holder's save never made its temporary file";

  auto tStart = std::chrono::steady_clock::now();
  Reply oVersioned = Request_Reply(
      Save_Params("/docs/slow.txt", sandbox::Base64("new"), "UTF-8", {{"version", strVersion}}));
  auto tTaken = std::chrono::steady_clock::now() - tStart;
  EXPECT_EQ(oVersioned.strBody, Changed_Reply(strVersion));
  // It waited for its deadline, and only once.
  EXPECT_GE(Ms(tTaken), Ms(TEXT_EDITOR::kSaveLockWait * 9 / 10));
  EXPECT_LT(Ms(tTaken), Ms(One_Wait_At_Most(tSave)))
      << "ms for the versioned save; an unhindered one took " << Ms(tSave) << " ms";
  EXPECT_EQ(sandbox::Read_File(strPath), "old text\n");

  tStart = std::chrono::steady_clock::now();
  Reply oPlain = Request_Reply(
      Save_Params("/docs/slow.txt", sandbox::Base64("plain"), "UTF-8", {{"force_save", "1"}}));
  tTaken = std::chrono::steady_clock::now() - tStart;
  EXPECT_EQ(oPlain.strBody, "{ \"success\": true }\n");
  EXPECT_LT(Ms(tTaken), Ms(One_Wait_At_Most(tSave)))
      << "ms for the plain save; an unhindered one took " << Ms(tSave) << " ms";
  EXPECT_FALSE(bHolderDone) << "the holder let go of its lock before the saves had answered";
  unlink(strRelease.c_str());
  oHolder.join();
  EXPECT_EQ(oSlow.strBody, "{ \"success\": true }\n");
  EXPECT_EQ(sandbox::Read_File(strPath), "slow");
  EXPECT_EQ(Temp_Files(), "");
}

// Files relayed under the name, each locked before it takes the name as a
// save of the program locks it, keep a save waiting only until its one
// deadline: a versioned save is told of the change after about a second,
// however long the relay goes on, and writes nothing.
TEST_F(VersionTest, ASaveWaitsForItsLockOnceForTheWholeSave) {
  const Duration tSave = Unhindered_Save_Time();
  const std::string strPath = "/volume1/docs/relay.txt";
  sandbox::Write_File(strPath, "old text\n", 0666);
  const std::string strVersion = Open_Details("/docs/relay.txt").strVersion;
  // Two holders take turns: the next file's lock is taken before the lock
  // of the file it replaces is let go.
  TEXT_EDITOR::Save_Lock aHolders[2];
  ASSERT_TRUE(aHolders[0].Open());
  ASSERT_TRUE(aHolders[1].Open());
  auto Lock_File = [](TEXT_EDITOR::Save_Lock &oHolder, const std::string &strFile) {
    struct stat tStat;
    if (stat(strFile.c_str(), &tStat) != 0) return -errno;
    return oHolder.Lock(tStat.st_dev, tStat.st_ino,
                        std::chrono::steady_clock::now() + std::chrono::seconds(1));
  };
  ASSERT_EQ(Lock_File(aHolders[0], strPath), 0);

  Reply oVersioned;
  std::chrono::steady_clock::duration tTaken{};
  std::atomic<bool> bSaverDone{false};
  std::thread oSaver([&] {
    const auto tStart = std::chrono::steady_clock::now();
    oVersioned = Request_Reply(
        Save_Params("/docs/relay.txt", sandbox::Base64("new"), "UTF-8", {{"version", strVersion}}));
    tTaken = std::chrono::steady_clock::now() - tStart;
    bSaverDone = true;
  });
  // A new file every 200 ms, until the save has answered (20 s at most).
  std::string strLast;
  int nRelayed = 0;
  for (int i = 1; i <= 100 && !bSaverDone; ++i, ++nRelayed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string strNext = "/volume1/docs/.relay" + std::to_string(i);
    strLast = "relayed " + std::to_string(i) + "\n";
    sandbox::Write_File(strNext, strLast, 0666);
    EXPECT_EQ(Lock_File(aHolders[i % 2], strNext), 0);
    EXPECT_EQ(rename(strNext.c_str(), strPath.c_str()), 0) << strerror(errno);
    aHolders[(i + 1) % 2].Unlock();
  }
  oSaver.join();
  EXPECT_NE(oVersioned.strBody.find("\"error_code\": 5409"), std::string::npos)
      << oVersioned.strBody;
  EXPECT_LT(Ms(tTaken), Ms(One_Wait_At_Most(tSave)))
      << "ms for the save while " << nRelayed << " files were relayed; an unhindered one took "
      << Ms(tSave) << " ms";
  EXPECT_EQ(sandbox::Read_File(strPath), strLast);
  EXPECT_EQ(Temp_Files(), "");
}

// A lock folder that others could change is not used: the log says so,
// a versioned save fails, any other save goes on.
TEST_F(VersionTest, ALockFolderOpenToOthersIsNotUsed) {
  const std::string strPath = "/volume1/docs/plain.txt";
  sandbox::Write_File(strPath, "old text\n", 0666);
  const std::string strVersion = Open_Details("/docs/plain.txt").strVersion;
  mkdir("/run/text-editor/locks", 0700);
  ASSERT_EQ(chmod("/run/text-editor/locks", 0777), 0);
  Reply oVersioned = Request_Reply(
      Save_Params("/docs/plain.txt", sandbox::Base64("new"), "UTF-8", {{"version", strVersion}}));
  EXPECT_EQ(oVersioned.strBody, Error(5034, "-161"));
  EXPECT_NE(oVersioned.strStderr.find("cannot use the save locks"), std::string::npos)
      << oVersioned.strStderr;
  EXPECT_EQ(sandbox::Read_File(strPath), "old text\n");
  Reply oPlain = Request_Reply(
      Save_Params("/docs/plain.txt", sandbox::Base64("plain"), "UTF-8", {{"force_save", "1"}}));
  EXPECT_EQ(oPlain.strBody, "{ \"success\": true }\n");
  EXPECT_EQ(sandbox::Read_File(strPath), "plain");
  ASSERT_EQ(chmod("/run/text-editor/locks", 0700), 0);
}

// Saves racing with one version: exactly one goes on, the others are told
// of the change, and the file holds the winner's text whole.
TEST_F(VersionTest, ConcurrentSavesWithOneVersionGiveOneSuccess) {
  constexpr int kSaves = 16;
  // Each save waits a little right before it replaces the file, so that
  // saves which checked the version together would all replace it.
  struct Case {
    const char *pszWhat;
    bool bExists;
    const char *pszKeep;
    const char *pszSlowCall;
    const char *pszSlowPath;
  } aCases[] = {
      {"through temporary files", true, "0", "rename", "/volume1/.@tmp/text_editor."},
      {"in place", true, "1", "fallocate", "/volume1/docs/race.txt"},
      {"a new file", false, "0", "rename", "/volume1/.@tmp/text_editor."},
  };
  const std::string strPath = "/volume1/docs/race.txt";
  for (const Case &tCase : aCases) {
    // The race it needs: other saves running while the winner ran. A
    // round whose saves came one after another is made again, five times
    // at most.
    int nOverlapping = 0, nRounds = 0;
    for (int iRound = 0; iRound < 5 && nOverlapping == 0; ++iRound, ++nRounds) {
      SCOPED_TRACE(std::string(tCase.pszWhat) + ", round " + std::to_string(iRound));
      sandbox::Reset();
      std::string strVersion;
      if (tCase.bExists) {
        sandbox::Write_File(strPath, "the text everyone opened\n", 0666, sandbox::kAlice.idUser,
                            sandbox::kAlice.idGroup);
        strVersion = Open_Details("/docs/race.txt").strVersion;
        ASSERT_FALSE(strVersion.empty());
      }
      std::vector<std::string> vTexts;
      for (int i = 0; i < kSaves; ++i) {
        vTexts.push_back("save " + std::to_string(i) + "\n" +
                         std::string(8192 * (1 + i % 4), static_cast<char>('a' + i)));
      }
      std::vector<Reply> vReplies(kSaves);
      std::vector<std::chrono::steady_clock::time_point> vStarts(kSaves), vEnds(kSaves);
      std::vector<std::thread> vThreads;
      for (int i = 0; i < kSaves; ++i) {
        vThreads.emplace_back([&, i] {
          vStarts[i] = std::chrono::steady_clock::now();
          Request oRequest;
          oRequest.strBody = "act=save&file_path=/docs/race.txt&encoding=UTF-8&keep_permission=" +
                             std::string(tCase.pszKeep) + "&version=" + strVersion +
                             "&content=" + sandbox::Url_Encode(sandbox::Base64(vTexts[i]));
          oRequest.strPreload = Preload_List();
          oRequest.mapExtraEnv = {{"FAULT_CALL", tCase.pszSlowCall},
                                  {"FAULT_PATH", tCase.pszSlowPath},
                                  {"FAULT_DELAY_MS", "20"}};
          vReplies[i] = sandbox::Run_Cgi(oRequest);
          vEnds[i] = std::chrono::steady_clock::now();
        });
      }
      for (std::thread &oThread : vThreads) oThread.join();
      int nSaved = 0;
      int iWinner = -1;
      for (int i = 0; i < kSaves; ++i) {
        const std::string strReplyVersion = Version_Of(vReplies[i].strBody);
        if (vReplies[i].strBody == Saved_Reply(strReplyVersion)) {
          ++nSaved;
          iWinner = i;
        } else {
          EXPECT_EQ(vReplies[i].strBody, Changed_Reply(strReplyVersion)) << i;
        }
      }
      EXPECT_EQ(nSaved, 1);
      ASSERT_GE(iWinner, 0);
      const std::string strFinal = sandbox::Read_File(strPath);
      EXPECT_TRUE(strFinal == vTexts[iWinner])
          << strFinal.size() << " bytes: " << strFinal.substr(0, 8);
      EXPECT_EQ(Temp_Files(), "");
      for (int i = 0; i < kSaves; ++i) {
        if (i != iWinner && vStarts[i] < vEnds[iWinner] && vEnds[i] > vStarts[iWinner]) {
          ++nOverlapping;
        }
      }
    }
    printf("%s: %d round(s), %d saves ran while the winner ran\n", tCase.pszWhat, nRounds,
           nOverlapping);
    EXPECT_GT(nOverlapping, 0) << tCase.pszWhat
                               << ": the saves never ran at once (a miss of the harness)";
  }
}

}  // namespace

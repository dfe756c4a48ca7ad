// act=open end to end: the real program, run as the test users inside the
// sandbox.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/sandbox.h"

namespace {

using sandbox::Encode;
using sandbox::Error;
using sandbox::Reply;
using sandbox::Request;

// Holds œ and æ. ISO-8859-1 has no œ, so this text serves only for the Unicode encodings.
const std::string kFrench =
    "Le cœur déçu mais l'âme plutôt naïve, Louÿs rêva de crapaüter en canoë au delà des îles, "
    "près du mälström où brûlent les novæ. Voilà déjà l'été: à la fenêtre, la brise légère "
    "caresse les rideaux et les enfants jouent près de la rivière.";
// The same passage with "oe" for œ and other words where the first has "mälström" and "novæ", so
// that each character fits into one ISO-8859-1 byte.
const std::string kFrenchLatin1 =
    "Le coeur déçu mais l'âme plutôt naïve, Louÿs rêva de crapaüter en canoë au delà des îles, "
    "près du lac où brûlent les étoiles. Voilà déjà l'été: à la fenêtre, la brise légère "
    "caresse les rideaux et les enfants jouent près de la rivière.";
// Several sentences long because detection of a single-byte charset goes by letter statistics, and
// a few words would give it too little to go on.
const std::string kRussian =
    "Съешь же ещё этих мягких французских булок, да выпей чаю. Широкая электрификация южных "
    "губерний даст мощный толчок подъёму сельского хозяйства. В чащах юга жил бы цитрус? Да, "
    "но фальшивый экземпляр!";
// Written without vowel points, since ISO-8859-8 has codes for the letters but none for the
// points.
const std::string kHebrew =
    "שלום עולם. זהו טקסט בעברית שנכתב כדי לבדוק את זיהוי הקידוד. הספר נמצא על השולחן "
    "והילדים משחקים בחצר. אנחנו הולכים לים מחר בבוקר, ואחר כך נחזור הביתה.\n";
const std::string kJapanese =
    "いろはにほへと ちりぬるを わかよたれそ つねならむ うゐのおくやま けふこえて "
    "あさきゆめみし ゑひもせす。日本語の文章をここに書きます。今日は良い天気ですね。";

// bParsed stays false, and both strings empty, when the body is no JSON, reports no success or
// lacks one of the two members. Tests should check it before they use the strings.
struct OpenReply {
  bool bParsed = false;
  std::string strContentBase64;
  std::string strEncoding;
};

// Used where a reply is too big to be compared as one string. The member pointers are borrowed
// from ptRoot, so only the root is released.
OpenReply Parse_Open_Reply(const std::string &strBody) {
  OpenReply oReply;
  json_object *ptRoot = json_tokener_parse(strBody.c_str());
  if (ptRoot == nullptr) return oReply;
  json_object *ptSuccess, *ptContent, *ptEncoding;
  // The && chain matters: each pointer is set by its lookup before it is read, and a refusal stops
  // at "success" without looking for the content.
  if (json_object_object_get_ex(ptRoot, "success", &ptSuccess) &&
      json_object_get_boolean(ptSuccess) &&
      json_object_object_get_ex(ptRoot, "content", &ptContent) &&
      json_object_object_get_ex(ptRoot, "encoding", &ptEncoding)) {
    oReply.bParsed = true;
    oReply.strContentBase64 = json_object_get_string(ptContent);
    oReply.strEncoding = json_object_get_string(ptEncoding);
  }
  // Releasing the root frees the strings that json_object_get_string returned, so they must have
  // been copied into oReply before this.
  json_object_put(ptRoot);
  return oReply;
}

// Exit status and header are left to the caller. A null pszEncoding sends no parameter at all,
// while "" sends an empty one; the tests treat these as separate cases.
Reply Open(const std::string &strFilePath, const char *pszEncoding = nullptr,
           const char *pszUser = "alice") {
  Request oRequest;
  oRequest.strUser = pszUser;
  oRequest.strBody = "act=open&file_path=" + sandbox::Url_Encode(strFilePath);
  if (pszEncoding != nullptr) oRequest.strBody += "&encoding=" + sandbox::Url_Encode(pszEncoding);
  oRequest.iTimeoutSeconds = 20;
  return sandbox::Run_Cgi(oRequest);
}

class OpenTest : public testing::Test {
 protected:
  void SetUp() override { sandbox::Reset(); }
};

// Each case writes its bytes to the same file, opens it and compares the whole reply: the text as
// UTF-8 in Base64, and the reported encoding.
TEST_F(OpenTest, FilesAndTheirReplies) {
  std::string strAllHigh;
  // The counter is an int because a char could not get past 0xFF and the loop would not end.
  for (int c = 0x80; c <= 0xFF; ++c) strAllHigh += static_cast<char>(c);
  // Each Latin-1 byte 0x80-0xFF as its two-byte UTF-8 form.
  std::string strAllHighUtf8;
  // Two bits go into the lead byte and six into the next. 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 |
  // 0x29 = 0xA9, the UTF-8 form of é.
  for (int c = 0x80; c <= 0xFF; ++c) {
    strAllHighUtf8 += static_cast<char>(0xC0 | (c >> 6));
    strAllHighUtf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  // U+FEFF in UTF-8. Encode turns it into FF FE for UTF-16LE and FE FF for UTF-16BE, so one
  // constant marks all three kinds of file.
  const std::string kBom = "\xEF\xBB\xBF";
  // An empty file is reported as UTF-8 even under an unknown encoding name, which is refused for a
  // file with content. Both byte orders of UTF-16 are reported as plain "UTF-16", also when the
  // request names UTF-16LE.
  struct Case {
    const char *pszName;
    std::string strBytes;
    const char *pszEncoding;  // null: parameter absent
    std::string strUtf8;      // the text the reply must carry
    const char *pszReported;
  } aCases[] = {
      {"empty", "", nullptr, "", "UTF-8"},
      {"empty, named encoding", "", "Shift_JIS", "", "UTF-8"},
      {"empty, unknown encoding", "", "NO-SUCH-CHARSET", "", "UTF-8"},
      {"UTF-8, absent", kFrench + kRussian, nullptr, kFrench + kRussian, "UTF-8"},
      {"UTF-8, empty", kFrench + kRussian, "", kFrench + kRussian, "UTF-8"},
      {"UTF-8, auto", kFrench + kRussian, "auto", kFrench + kRussian, "UTF-8"},
      {"UTF-8 with BOM", kBom + kJapanese, nullptr, kBom + kJapanese, "UTF-8"},
      // The byte-order mark is read as a character of the text.
      {"UTF-16LE", Encode(kBom + kFrench, "UTF-16LE"), "auto", kBom + kFrench, "UTF-16"},
      {"UTF-16BE", Encode(kBom + kRussian, "UTF-16BE"), nullptr, kBom + kRussian, "UTF-16"},
      {"UTF-16LE named", Encode(kFrench, "UTF-16LE"), "UTF-16LE", kFrench, "UTF-16"},
      {"Shift_JIS", Encode(kJapanese, "SHIFT_JIS"), nullptr, kJapanese, "Shift_JIS"},
      {"windows-1251", Encode(kRussian, "CP1251"), "auto", kRussian, "windows-1251"},
      {"ISO-8859-1", Encode(kFrenchLatin1, "ISO-8859-1"), "", kFrenchLatin1, "ISO-8859-1"},
      {"ISO-8859-1 named, every high byte", strAllHigh, "ISO-8859-1", strAllHighUtf8, "ISO-8859-1"},
      // ICU names Hebrew in logical order "ISO-8859-8-I"; the reply names
      // the same bytes as a save takes them.
      {"Hebrew, ISO-8859-8", Encode(kHebrew, "ISO-8859-8"), nullptr, kHebrew, "ISO-8859-8"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszName);
    sandbox::Write_File("/volume1/docs/file.txt", tCase.strBytes);
    Reply oReply = Open("/docs/file.txt", tCase.pszEncoding);
    EXPECT_EQ(oReply.iExitStatus, 0);
    EXPECT_EQ(oReply.strBody, "{\"success\":true,\"content\":\"" + sandbox::Base64(tCase.strUtf8) +
                                  "\",\"encoding\":\"" + tCase.pszReported + "\"}");
  }
}

TEST_F(OpenTest, SizeLimitIsTenMebibytes) {
  // 10 x 1024 x 1024 bytes: a file of exactly this size is still opened. The letters are ASCII, so
  // the conversion leaves them as they are and the reply carries the same bytes.
  std::string strBytes(10485760, 'a');
  sandbox::Write_File("/volume1/docs/limit.txt", strBytes);
  Reply oReply = Open("/docs/limit.txt", "ISO-8859-1");
  OpenReply oOpen = Parse_Open_Reply(oReply.strBody);
  // Cut to 200 characters, as the Base64 text alone is about 14 million long.
  ASSERT_TRUE(oOpen.bParsed) << oReply.strBody.substr(0, 200);
  EXPECT_EQ(oOpen.strContentBase64, sandbox::Base64(strBytes));
  EXPECT_EQ(oOpen.strEncoding, "ISO-8859-1");

  // A single byte over the limit is refused with 5617.
  sandbox::Write_File("/volume1/docs/over.txt", strBytes + "a");
  EXPECT_EQ(Open("/docs/over.txt", "ISO-8859-1").strBody, Error(5617));
}

TEST_F(OpenTest, Refusals) {
  sandbox::Write_File("/volume1/docs/plain.txt", "plain text");
  sandbox::Write_File("/volume1/docs/root-only.txt", "secret", 0600);
  sandbox::Write_File("/volume1/locked/file.txt", "locked");
  mkdir("/volume1/docs/dir", 0777);
  // Opening a pipe for reading normally waits for a writer, and there is none here. The time limit
  // and the bTimedOut check below would catch a program that hangs on it.
  ASSERT_EQ(mkfifo("/volume1/docs/pipe", 0666), 0);
  // A link inside the share is followed: this one opens as the file it leads to, and the next is
  // refused just like the folder itself.
  ASSERT_EQ(symlink("plain.txt", "/volume1/docs/link-to-file"), 0);
  ASSERT_EQ(symlink("dir", "/volume1/docs/link-to-dir"), 0);
  // The file is opened as the user before its size and type are looked at:
  // what the user may not read tells neither.
  sandbox::Write_File("/volume1/docs/root-only-big.txt", std::string(10485761, 'a'), 0600);
  mkdir("/volume1/docs/root-only-dir", 0700);
  // The numbers after 5034 are negative errno values: -2 is ENOENT, and -22 is EINVAL for what is
  // no regular file. A missing file_path and an empty one differ: the first gets 5302, the second
  // fails as a path with 5052.
  struct Case {
    const char *pszUser;
    std::string strBody;
    std::string strExpected;
  } aCases[] = {
      {"alice", "act=open&file_path=/docs/dir", Error(5034, "-22")},
      {"alice", "act=open&file_path=/docs/missing.txt", Error(5034, "-2")},
      {"alice", "act=open&file_path=/docs/pipe", Error(5034, "-22")},
      {"alice", "act=open&file_path=/docs/link-to-dir", Error(5034, "-22")},
      {"alice", "act=open&file_path=/docs/link-to-file&encoding=UTF-8",
       "{\"success\":true,\"content\":\"" + sandbox::Base64("plain text") +
           "\",\"encoding\":\"UTF-8\"}"},
      {"bob", "act=open&file_path=/locked/file.txt", Error(5025)},
      {"bob", "act=open&file_path=/private/file.txt", Error(5025)},
      {"alice", "act=open&file_path=/docs/root-only.txt", Error(5025)},
      {"alice", "act=open&file_path=/docs/root-only-big.txt", Error(5025)},
      {"alice", "act=open&file_path=/docs/root-only-dir", Error(5025)},
      {"alice", "act=open", Error(5302, "file")},
      {"alice", "act=open&encoding=UTF-8", Error(5302, "file")},
      {"alice", "act=open&file_path=/docs/../public/x.txt", Error(5052, "abs path")},
      {"alice", "act=open&file_path=/docs/a/../../x", Error(5052, "abs path")},
      {"alice", "act=open&file_path=/nosuch/x.txt", Error(5052, "abs path")},
      {"alice", "act=open&file_path=/etc/passwd", Error(5052, "abs path")},
      {"alice", "act=open&file_path=", Error(5052, "abs path")},
      {"alice", "act=open&file_path=/docs/plain.txt&encoding=NO-SUCH-CHARSET", Error(3202)},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(std::string(tCase.pszUser) + " " + tCase.strBody);
    Request oRequest;
    oRequest.strUser = tCase.pszUser;
    oRequest.strBody = tCase.strBody;
    oRequest.iTimeoutSeconds = 10;
    Reply oReply = sandbox::Run_Cgi(oRequest);
    EXPECT_FALSE(oReply.bTimedOut);
    EXPECT_EQ(oReply.iExitStatus, 0);
    EXPECT_EQ(oReply.strBody, tCase.strExpected);
  }
  // The refused request must also leave the file's content as it was.
  EXPECT_EQ(sandbox::Read_File("/volume1/locked/file.txt"), "locked");
}

TEST_F(OpenTest, FileIsReadAsTheUser) {
  // Mode 0600 with alice as owner: she can read the file and bob cannot, although both may use the
  // share.
  sandbox::Write_File("/volume1/docs/alice-only.txt", "mine", 0600, sandbox::kAlice.idUser,
                      sandbox::kAlice.idGroup);
  // Owner 0 and mode 0640 leave the editors group as the only way in for a user. If the program
  // took on the user id but not the supplementary groups, bob would be refused here.
  sandbox::Write_File("/volume1/docs/editors.txt", "ours", 0640, 0, sandbox::kEditorsGid);
  std::string strMine =
      "{\"success\":true,\"content\":\"" + sandbox::Base64("mine") + "\",\"encoding\":\"UTF-8\"}";
  std::string strOurs =
      "{\"success\":true,\"content\":\"" + sandbox::Base64("ours") + "\",\"encoding\":\"UTF-8\"}";
  // UTF-8 is named in all four calls, so a text of four letters does not depend on detection.
  EXPECT_EQ(Open("/docs/alice-only.txt", "UTF-8", "alice").strBody, strMine);
  EXPECT_EQ(Open("/docs/alice-only.txt", "UTF-8", "bob").strBody, Error(5025));
  // Supplementary groups count: bob is in "editors", carol is not.
  EXPECT_EQ(Open("/docs/editors.txt", "UTF-8", "bob").strBody, strOurs);
  EXPECT_EQ(Open("/docs/editors.txt", "UTF-8", "carol").strBody, Error(5025));
}

}  // namespace

// File utilities and the JSON builder: volume numbers, directory names, file
// existence, the copy that keeps the destination's inode, and JSON text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file.h"
#include "platform/json.h"

namespace {

// The volume folder must be the first component: "/volume" after a single slash, a decimal number
// above zero without leading zeros, then a slash or the end. So "/volume12/a" gives 12, while
// "/volume01/a" and "/volume1x/a" fail, as does "/volume99999999999/a", whose number does not fit
// an int.
TEST(VolumeIdTest, NumberOfTheVolumeFolder) {
  struct Case {
    const char *pszPath;
    int iVolume;  // negative: failure
  } aCases[] = {
      {"/volume1", 1},
      {"/volume1/", 1},
      {"/volume2/docs/a.txt", 2},
      {"/volume12/a", 12},
      {"/volume0/a", -1},
      {"/volume01/a", -1},
      {"/volume", -1},
      {"/volume/1", -1},
      {"/volume1x/a", -1},
      {"/volumes/a", -1},
      {"volume1/a", -1},
      {"//volume1/a", -1},
      {"/volume-1/a", -1},
      {"/volume99999999999/a", -1},
      {"", -1},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszPath);
    int iVolume = Get_Volume_Id(tCase.pszPath);
    // Failure is pinned only as a negative value; the exact code is left open.
    if (tCase.iVolume < 0) {
      EXPECT_LT(iVolume, 0);
    } else {
      EXPECT_EQ(iVolume, tCase.iVolume);
    }
  }
  EXPECT_LT(Get_Volume_Id(nullptr), 0);
}

// The expected results follow from dropping trailing slashes, then the last component, then the
// slashes before it: "//a//b//" becomes "//a//b", then "//a//", then "//a". Slashes at the front
// stay as given, and a path with no directory part gives ".".
TEST(DirnameTest, DirectoryPartAsDirnameGivesIt) {
  struct Case {
    const char *pszPath;
    const char *pszDir;
  } aCases[] = {
      {"/volume1/docs/a.txt", "/volume1/docs"},
      {"/a", "/"},
      {"/", "/"},
      {"a", "."},
      {"a/b", "a"},
      {"/a/b/", "/a"},
      {"//a//b//", "//a"},
      {"", "."},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszPath);
    RAIIful_Char_Pointer oDir(Allocate_Dirname(tCase.pszPath));
    ASSERT_NE(oDir.ptr, nullptr);
    EXPECT_STREQ(oDir.ptr, tCase.pszDir);
  }
  // Null gives null, unlike the empty path, which gives ".".
  EXPECT_EQ(Allocate_Dirname(nullptr), nullptr);
}

// Gives each test a new directory of its own, so names such as "src" and "dst" can be reused
// between tests without meeting old files.
class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    const char *pszTmp = getenv("TMPDIR");
    std::string strTemplate = std::string(pszTmp != nullptr ? pszTmp : "/tmp") + "/file.XXXXXX";
    // mkdtemp writes the chosen name over the Xs, so it needs a writable buffer, and m_strDir can
    // be taken from it only afterwards.
    ASSERT_NE(mkdtemp(&strTemplate[0]), nullptr);
    m_strDir = strTemplate;
  }
  void TearDown() override { EXPECT_EQ(system(("rm -rf '" + m_strDir + "'").c_str()), 0); }
  std::string Path(const char *pszName) const { return m_strDir + "/" + pszName; }
  // The stream is closed before it is checked because buffered bytes may fail only then. chmod
  // sets the exact mode, which the umask could otherwise cut down. A failed assertion returns from
  // this helper only, not from the test that called it.
  static void Write(const std::string &strPath, const std::string &strContent, mode_t idMode) {
    std::ofstream oOut(strPath, std::ios::binary);
    oOut << strContent;
    oOut.close();
    ASSERT_TRUE(oOut.good());
    ASSERT_EQ(chmod(strPath.c_str(), idMode), 0);
  }
  // A file that cannot be opened reads as "", so comparing with "" does not by itself prove that
  // the file exists.
  static std::string Read(const std::string &strPath) {
    std::ifstream oIn(strPath, std::ios::binary);
    std::ostringstream oText;
    oText << oIn.rdbuf();
    return oText.str();
  }
  static ino_t Inode(const std::string &strPath) {
    struct stat tStat;
    EXPECT_EQ(lstat(strPath.c_str(), &tStat), 0) << strPath;
    return tStat.st_ino;
  }
  std::string m_strDir;
};

TEST_F(FileTest, CheckFileSeesEveryDirectoryEntry) {
  Write(Path("file"), "x", 0644);
  // The link's target is relative to the test directory, where nothing named "missing" is ever
  // made. Check_File must report the link itself, not what it points to.
  ASSERT_EQ(symlink("missing", Path("dangling").c_str()), 0);
  EXPECT_NE(Check_File(Path("file").c_str()), 0);
  EXPECT_NE(Check_File(Path("dangling").c_str()), 0);
  EXPECT_NE(Check_File(m_strDir.c_str()), 0);
  EXPECT_EQ(Check_File(Path("missing").c_str()), 0);
  EXPECT_EQ(Check_File(nullptr), 0);
}

TEST_F(FileTest, CopyRewritesTheDestinationInPlace) {
  // More than one copy chunk, with NUL bytes, onto a longer old file.
  std::string strContent;
  // The pattern repeats every 251 bytes, which does not divide a power of two, so a chunk of such
  // a size that is lost, doubled or misplaced shows up in the comparison.
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) strContent.push_back(static_cast<char>(i % 251));
  Write(Path("src"), strContent, 0600);
  // The old file is longer than the 3 MiB source, so any tail that is not cut off would be read
  // back. Its mode differs from the source's to show which of the two survives.
  Write(Path("dst"), std::string(4 * 1024 * 1024, 'o'), 0640);
  ino_t idInode = Inode(Path("dst"));
  EXPECT_EQ(Copy_File(Path("src").c_str(), Path("dst").c_str(), nullptr, nullptr), COPY_FILE_DONE);
  EXPECT_EQ(Inode(Path("dst")), idInode);
  EXPECT_EQ(Read(Path("dst")), strContent);
  struct stat tStat;
  ASSERT_EQ(stat(Path("dst").c_str(), &tStat), 0);
  EXPECT_EQ(tStat.st_mode & 07777, 0640u);

  // An empty source empties the destination.
  Write(Path("empty"), "", 0600);
  EXPECT_EQ(Copy_File(Path("empty").c_str(), Path("dst").c_str(), nullptr, nullptr),
            COPY_FILE_DONE);
  EXPECT_EQ(Read(Path("dst")), "");
  // The unchanged inode also proves that the file is still there, which the empty text alone would
  // not.
  EXPECT_EQ(Inode(Path("dst")), idInode);
}

TEST_F(FileTest, CopyCreatesAMissingDestinationWithTheSourceMode) {
  Write(Path("src"), "hello", 0750);
  // The umask is cleared so that the new file's mode can be compared exactly; a mask of 077 would
  // turn 0750 into 0700. It is process-wide, so it is put back before any assertion can leave the
  // test.
  mode_t idOldMask = umask(0);
  int iRet = Copy_File(Path("src").c_str(), Path("new").c_str(), nullptr, nullptr);
  umask(idOldMask);
  EXPECT_EQ(iRet, COPY_FILE_DONE);
  EXPECT_EQ(Read(Path("new")), "hello");
  struct stat tStat;
  ASSERT_EQ(stat(Path("new").c_str(), &tStat), 0);
  EXPECT_EQ(tStat.st_mode & 07777, 0750u);
}

TEST_F(FileTest, CopyFailuresLeaveOtherFilesAlone) {
  Write(Path("src"), "new", 0644);
  Write(Path("target"), "old", 0644);
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  struct Case {
    std::string strSrc;
    std::string strDst;
    int iResult;
  } aCases[] = {
      {Path("missing"), Path("out"), -ENOENT},
      {Path("src"), Path("link"), -ELOOP},  // never through a link
      {Path("src"), Path("dir"), -EISDIR},
      {Path("src"), Path("nodir/out"), -ENOENT},
      {Path("dir"), Path("out2"), -EINVAL},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.strSrc + " -> " + tCase.strDst);
    EXPECT_EQ(Copy_File(tCase.strSrc.c_str(), tCase.strDst.c_str(), nullptr, nullptr),
              tCase.iResult);
  }
  // The old text shows that the copy onto "link" did not write through to the file behind it.
  EXPECT_EQ(Read(Path("target")), "old");
  // A source that cannot be opened must not leave an empty destination behind.
  EXPECT_EQ(Check_File(Path("out").c_str()), 0);
}

TEST(JsonTest, CompactTextWithMembersInOrder) {
  RAIIful_Json oJson;
  oJson.ptr = Json_Dict_Init();
  ASSERT_NE(oJson.ptr, nullptr);
  Json_Dict_Add_Bool(oJson.ptr, "success", 1);
  Json_Dict_Add_Bool(oJson.ptr, "no", 0);
  Json_Dict_Add_Str(oJson.ptr, "content", "ab+/cd==");
  Json_Dict_Add_Str(oJson.ptr, "text", "q\"b\\s\n\x01\xc3\xa9");
  Json_Dict_Add_Str(oJson.ptr, "none", nullptr);
  EXPECT_STREQ(Json_To_String(oJson.ptr),
               "{\"success\":true,\"no\":false,\"content\":\"ab+/cd==\","
               "\"text\":\"q\\\"b\\\\s\\n\\u0001\xc3\xa9\",\"none\":null}");
}

TEST(JsonTest, ArraysOfObjectsAndIntegers) {
  RAIIful_Json oJson;
  oJson.ptr = Json_Dict_Init();
  PT_JSON ptList = Json_Array_Init();
  // The list joins the object while still empty and is filled afterwards; the expected text holds
  // both items, so ptList must go on naming the array inside the object.
  ASSERT_EQ(Json_Dict_Add_Json(oJson.ptr, "list", ptList), 0);
  for (int i : {7, -1}) {
    PT_JSON ptItem = Json_Dict_Init();
    ASSERT_EQ(Json_Dict_Add_Int(ptItem, "n", i), 0);
    ASSERT_EQ(Json_Array_Append(ptList, ptItem), 0);
  }
  ASSERT_EQ(Json_Dict_Add_Int(oJson.ptr, "count", 2), 0);
  EXPECT_STREQ(Json_To_String(oJson.ptr), "{\"list\":[{\"n\":7},{\"n\":-1}],\"count\":2}");
  // A value that cannot be added is released; nothing is added.
  EXPECT_EQ(Json_Array_Append(nullptr, Json_Dict_Init()), -1);
  EXPECT_EQ(Json_Dict_Add_Json(oJson.ptr, nullptr, Json_Array_Init()), -1);
  EXPECT_EQ(Json_Dict_Add_Int(nullptr, "n", 1), -1);
  EXPECT_STREQ(Json_To_String(oJson.ptr), "{\"list\":[{\"n\":7},{\"n\":-1}],\"count\":2}");
  // A member whose value could not be made (null, as from a failed
  // Json_Array_Init) leaves the object without a text rather than without
  // the member.
  EXPECT_EQ(Json_Dict_Add_Json(oJson.ptr, "none", nullptr), -1);
  // This check comes after the text comparisons because the refused null member costs the object
  // its text.
  EXPECT_EQ(Json_To_String(oJson.ptr), nullptr);
}

TEST(JsonTest, LargeStringSurvivesWhole) {
  std::string strBig(14 * 1024 * 1024, 'A');
  // The marked ends show that a slash is not escaped and that the last byte arrives.
  strBig[0] = '/';
  strBig.back() = '=';
  RAIIful_Json oJson;
  oJson.ptr = Json_Dict_Init();
  Json_Dict_Add_Str(oJson.ptr, "content", strBig.c_str());
  EXPECT_EQ(std::string(Json_To_String(oJson.ptr)), "{\"content\":\"" + strBig + "\"}");
}

}  // namespace

// The Samba configuration reader: shares and privileges from configuration
// snippets, the share that holds a path, and virtual-path resolution
// against a directory tree of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/smb_conf.h"

namespace {

using TEXT_EDITOR::Smb_Share;

// Reads strText without a client, so a path that needs one, such as "/v/per/%U", comes out empty.
// ASSERT_* cannot be used in a function that returns a value, so a refused text is only recorded
// as a failure and the caller goes on with an empty vector; tests that index the result check its
// size first.
std::vector<Smb_Share> Parse(const std::string &strText) {
  std::vector<Smb_Share> vecShares;
  EXPECT_TRUE(TEXT_EDITOR::Parse_Smb_Conf(strText.data(), strText.size(), vecShares)) << strText;
  return vecShares;
}

// The privilege of each (user, groups) on the share named "docs".
TEST(SmbConfTest, PrivilegesFromSnippets) {
  // Group lists handed in beside a user name. The user database is not asked for them, so a case
  // decides by itself which groups somebody is in.
  const std::vector<std::string> kNone;
  const std::vector<std::string> kEditors = {"alice", "editors"};
  // One question to the share: what may this user, with these groups, do there? As the table
  // shows, 1 is reading only, 2 is reading and writing, and 3 is no access.
  struct Check {
    const char *pszUser;
    std::vector<std::string> vecGroups;
    int iPrivilege;
  };
  // The configuration text of a case must define [docs] with the path /v/docs, since the loop
  // below checks both before it looks at privileges. Several users can be tried on one text, which
  // shows who a list leaves out as well as who it lets in.
  struct Case {
    const char *pszWhat;
    std::string strConf;
    std::vector<Check> vecChecks;
  } aCases[] = {
      {"read only by default", "[docs]\npath = /v/docs\n", {{"alice", kNone, 1}}},
      {"writable", "[docs]\npath = /v/docs\nwritable = yes\n", {{"alice", kNone, 2}}},
      {"read only = no", "[docs]\npath=/v/docs\nread only = no\n", {{"alice", kNone, 2}}},
      {"names without case and spaces",
       "[docs]\n  PATH = /v/docs\n\tReadOnly\t=\tNo\n",
       {{"alice", kNone, 2}}},
      {"writeable, write ok",
       "[docs]\npath=/v/docs\nwrite ok = true\nwriteable = on\n",
       {{"alice", kNone, 2}}},
      {"writable = no", "[docs]\npath=/v/docs\nwritable = no\n", {{"alice", kNone, 1}}},
      {"last value counts",
       "[docs]\npath=/v/docs\nwritable = yes\nread only = yes\n",
       {{"alice", kNone, 1}}},
      {"a bad boolean is ignored",
       "[docs]\npath=/v/docs\nwritable = yes\nwritable = maybe\n",
       {{"alice", kNone, 2}}},
      {"valid users by name",
       "[docs]\npath=/v/docs\nwritable=yes\nvalid users = alice\n",
       {{"alice", kNone, 2}, {"bob", kNone, 3}}},
      {"valid users by @group and +group",
       "[docs]\npath=/v/docs\nwritable=yes\nvalid users = @editors, +staff\n",
       {{"alice", kEditors, 2}, {"bob", {"staff"}, 2}, {"carol", {"carol"}, 3}}},
      // A name is an account, its lower-case spelling looked up first: Alice
      // names alice, and an account spelt Alice only while there is no alice
      // (as here, where neither is in the user database).
      {"user names are accounts, lower-case first",
       "[docs]\npath=/v/docs\nvalid users = Alice\n",
       {{"alice", kNone, 1}, {"Alice", kNone, 1}, {"bob", kNone, 3}, {"ALICE", kNone, 3}}},
      {"invalid users",
       "[docs]\npath=/v/docs\nwritable=yes\ninvalid users = bob\n",
       {{"bob", kNone, 3}, {"alice", kNone, 2}}},
      {"invalid users wins over valid users and write list",
       "[docs]\npath=/v/docs\ninvalid users = @editors\nvalid users = alice\nwrite list = alice\n",
       {{"alice", kEditors, 3}, {"alice", kNone, 2}}},
      {"read list on a writable share",
       "[docs]\npath=/v/docs\nwritable=yes\nread list = alice\n",
       {{"alice", kNone, 1}, {"bob", kNone, 2}}},
      {"write list on a read-only share",
       "[docs]\npath=/v/docs\nwrite list = alice\n",
       {{"alice", kNone, 2}, {"bob", kNone, 1}}},
      {"write list wins over read list",
       "[docs]\npath=/v/docs\nread list = @editors\nwrite list = @editors\n",
       {{"alice", kEditors, 2}}},
      {"valid users does not grant writing",
       "[docs]\npath=/v/docs\nvalid users = alice\n",
       {{"alice", kNone, 1}}},
      {"commas and spaces separate names",
       "[docs]\npath=/v/docs\nvalid users = bob,,  alice\tcarol ,dave\n",
       {{"carol", kNone, 1}, {"dave", kNone, 1}, {"erin", kNone, 3}}},
      {"quoted names",
       "[docs]\npath=/v/docs\nvalid users = \"mary jane\", bob\n",
       {{"mary jane", kNone, 1}, {"mary", kNone, 3}}},
      {"comment lines",
       "[docs]\npath=/v/docs\n; valid users = bob\n  # invalid users = alice\nwritable=yes\n",
       {{"alice", kNone, 2}, {"carol", kNone, 2}}},
      {"continuation lines",
       "[docs]\npath=/v/docs\nvalid users = alice, \\\n    bob\nwrite \\\nlist = bob\n",
       {{"bob", kNone, 2}, {"alice", kNone, 1}, {"carol", kNone, 3}}},
      // [global] sets the defaults of the shares that follow, as in Samba.
      {"invalid users in [global]",
       "[global]\ninvalid users = bob\n[docs]\npath=/v/docs\nwritable = yes\n",
       {{"bob", kNone, 3}, {"alice", kNone, 2}}},
      {"every share-level parameter of [global]",
       "[global]\nwritable = yes\nvalid users = alice bob carol\nread list = bob\n"
       "write list = carol\n[docs]\npath=/v/docs\n",
       {{"alice", kNone, 2}, {"bob", kNone, 1}, {"carol", kNone, 2}, {"dave", kNone, 3}}},
      {"read only in [global], write list of the share",
       "[Global]\nread only = yes\n[docs]\npath=/v/docs\nwrite list = alice\n",
       {{"alice", kNone, 2}, {"bob", kNone, 1}}},
      {"the share's own line wins",
       "[global]\nwritable = yes\nvalid users = nobody\n[docs]\npath=/v/docs\n"
       "valid users = alice\nwritable = no\n",
       {{"alice", kNone, 1}, {"nobody", kNone, 3}}},
      {"lines before the first section are global",
       "writable = yes\ninvalid users = bob\n[docs]\npath=/v/docs\n",
       {{"alice", kNone, 2}, {"bob", kNone, 3}}},
      {"[global] after the share is not its default",
       "[docs]\npath=/v/docs\n[global]\ninvalid users = alice\n",
       {{"alice", kNone, 1}}},
      {"[homes] is not [global]",
       "[homes]\ninvalid users = bob\n[docs]\npath=/v/docs\n",
       {{"bob", kNone, 1}}},
      {"a repeated section continues the first",
       "[docs]\npath=/v/docs\n[other]\npath=/v/other\n[DOCS]\nwritable = yes\n",
       {{"alice", kNone, 2}}},
      {"lines without '=' are ignored",
       "[docs]\npath=/v/docs\nthis is not a parameter\nwritable = yes\n",
       {{"alice", kNone, 2}}},
      {"CR LF line ends", "[docs]\r\npath = /v/docs\r\nwritable = yes\r\n", {{"alice", kNone, 2}}},
  };
  // Each text is parsed afresh, so nothing carries over from one case to the next. The trace adds
  // the case's description to a failure, which would otherwise show only a line shared by the
  // whole table.
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    std::vector<Smb_Share> vecShares = Parse(tCase.strConf);
    // Found by name rather than by position, because some texts hold other sections too. The
    // repeated-section case writes [DOCS] the second time and must still give one share that has
    // both the path and the writable line.
    const Smb_Share *ptShare = TEXT_EDITOR::Find_Share_By_Name(vecShares, "docs", 4);
    ASSERT_NE(ptShare, nullptr);
    EXPECT_EQ(ptShare->strPath, "/v/docs");
    for (const Check &tCheck : tCase.vecChecks) {
      // The invalid users case shows the order of the rules: alice with the group editors gets 3
      // although valid users and write list name her. Without that group the write list lifts her
      // to 2 on a share that is read-only by default.
      EXPECT_EQ(TEXT_EDITOR::Share_Privilege(*ptShare, tCheck.pszUser, tCheck.vecGroups),
                tCheck.iPrivilege)
          << tCheck.pszUser;
    }
  }
}

// Six shares come out of ten headers that follow [global] or are special: [global], [homes],
// [Printers] and [print$] open none, whatever the case of their letters. The path in [global] is
// no default either, as [nopath] ends up with an empty one. A relative path, or one with "..",
// also leaves the share listed but without a path.
TEST(SmbConfTest, SharesInFileOrderWithTheirSettings) {
  std::vector<Smb_Share> vecShares = Parse(
      "[global]\npath = /g\ncreate mask = 0700\n[homes]\npath=/h\n[Printers]\n[print$]\npath=/p\n"
      "[Docs]\n  path = /volume1//docs/./\n  inherit acls = yes\n"
      "  create mask = 0640\n  force create mode = 0004\n"
      "[ spaced name ] ; trailing text\npath = /volume1/spaced\ncreate mask = 0999\n"
      "[relative]\npath = volume1/x\n"
      "[dotdot]\npath = /volume1/../etc\n"
      "[root]\npath = /\n"
      "[nopath]\nwritable = yes\n");
  // What a share must hold after parsing. "/volume1//docs/./" is stored as "/volume1/docs", the
  // blanks inside the brackets are trimmed from "spaced name", and the text behind its closing
  // bracket has no effect.
  struct Expected {
    const char *pszName;
    const char *pszPath;
    bool bInheritAcls;
    // [Docs] replaces the 0700 of [global] with its own 0640. The 0999 of "spaced name" is no
    // octal number, since 9 is not an octal digit.
    mode_t idCreateMask;
    mode_t idForceCreateMode;
  } aExpected[] = {
      {"Docs", "/volume1/docs", true, 0640, 0004},
      // A bad create mask is ignored: the one from [global] stays.
      {"spaced name", "/volume1/spaced", false, 0700, 0},
      {"relative", "", false, 0700, 0},
      {"dotdot", "", false, 0700, 0},
      {"root", "/", false, 0700, 0},
      {"nopath", "", false, 0700, 0},
  };
  // Fatal on purpose: the loop runs over vecShares but indexes aExpected with the same number, so
  // a surplus share would read past the end of the table.
  ASSERT_EQ(vecShares.size(), sizeof(aExpected) / sizeof(aExpected[0]));
  for (size_t i = 0; i < vecShares.size(); ++i) {
    SCOPED_TRACE(aExpected[i].pszName);
    EXPECT_EQ(vecShares[i].strName, aExpected[i].pszName);
    EXPECT_EQ(vecShares[i].strPath, aExpected[i].pszPath);
    EXPECT_EQ(vecShares[i].bInheritAcls, aExpected[i].bInheritAcls);
    EXPECT_EQ(vecShares[i].idCreateMask, aExpected[i].idCreateMask);
    EXPECT_EQ(vecShares[i].idForceCreateMode, aExpected[i].idForceCreateMode);
  }
  // Compares addresses: the lookup returns a pointer into the vector itself, not to a copy, so it
  // holds only while the vector is neither changed nor destroyed. "DOCS" finds "Docs" because case
  // does not count.
  EXPECT_EQ(TEXT_EDITOR::Find_Share_By_Name(vecShares, "DOCS", 4), &vecShares[0]);
  EXPECT_EQ(TEXT_EDITOR::Find_Share_By_Name(vecShares, "homes", 5), nullptr);
  // The whole name has to match; "doc" is only the beginning of "Docs".
  EXPECT_EQ(TEXT_EDITOR::Find_Share_By_Name(vecShares, "doc", 3), nullptr);
}

// [a] sets nothing but its path and so shows the three defaults, while [b] overrides two of them.
// The 0020 that [b] leaves alone must still arrive, which shows that defaults are taken over
// setting by setting.
TEST(SmbConfTest, GlobalSettingsAreTheDefaultsOfTheSharesThatFollow) {
  std::vector<Smb_Share> vecShares = Parse(
      "[global]\ninherit acls = yes\nforce create mode = 0020\ncreate mask = 0770\n"
      "[a]\npath=/a\n[b]\npath=/b\ninherit acls = no\ncreate mask = 0600\n");
  ASSERT_EQ(vecShares.size(), 2u);
  EXPECT_TRUE(vecShares[0].bInheritAcls);
  EXPECT_EQ(vecShares[0].idForceCreateMode, 0020u);
  EXPECT_EQ(vecShares[0].idCreateMask, 0770u);
  EXPECT_FALSE(vecShares[1].bInheritAcls);
  EXPECT_EQ(vecShares[1].idForceCreateMode, 0020u);
  EXPECT_EQ(vecShares[1].idCreateMask, 0600u);
}

TEST(SmbConfTest, MalformedSectionHeaderRefusesTheFile) {
  // A header without its closing bracket, one with an empty name, and one with only blanks as a
  // name. The last follows a good [docs], so a fault late in the text must also discard what was
  // read before it.
  for (const char *pszConf : {"[docs\npath = /v/docs\n", "[]\npath = /v\n", "[docs]\n[ \t]\n"}) {
    SCOPED_TRACE(pszConf);
    // Starts with one element so that clearing the vector, or adding the shares read up to the
    // fault, would change the size checked below.
    std::vector<Smb_Share> vecShares(1);
    EXPECT_FALSE(TEXT_EDITOR::Parse_Smb_Conf(pszConf, strlen(pszConf), vecShares));
    EXPECT_EQ(vecShares.size(), 1u);  // left as it was
  }
}

// Host lists and veto patterns of one share each.
TEST(SmbConfTest, HostListsAndVetoPatterns) {
  struct Host_Case {
    const char *pszLines;
    const char *pszAddr;
    bool bAllowed;
  } aHosts[] = {
      {"hosts allow = 10.0.0.0/8", "10.200.1.1", true},
      {"hosts allow = 10.0.0.0/8", "11.0.0.1", false},
      {"hosts allow = 172.16.0.0/12", "172.31.255.1", true},
      {"hosts allow = 172.16.0.0/12", "172.32.0.1", false},
      {"hosts allow = 10.0.0.0/255.255.255.0", "10.0.0.77", true},
      {"hosts allow = 10.0.0.0/255.255.255.0", "10.0.1.77", false},
      {"hosts allow = 10.0.0.5, 10.0.0.6", "10.0.0.6", true},
      {"allow hosts = 10.", "10.9.9.9", true},
      {"hosts allow = 10.", "110.9.9.9", false},
      {"hosts allow = 2001:db8::/32", "2001:db8:1::9", true},
      {"hosts allow = 2001:db8::/32", "2001:db9::9", false},
      {"hosts allow = 2001:db8::1", "2001:DB8:0::1", true},
      {"hosts allow = 10.0.0.0/8", "::ffff:10.1.1.1", true},
      {"hosts allow = localhost", "::1", true},
      {"hosts allow = server.example", "10.0.0.1", false},
      {"hosts allow = ALL EXCEPT 10.0.0.1", "10.0.0.1", false},
      {"hosts allow = ALL EXCEPT 10.0.0.1", "10.0.0.2", true},
      {"hosts deny = 10.0.0.0/8\nhosts allow = 10.0.0.7", "10.0.0.7", true},
      {"hosts deny = 10.0.0.0/8\nhosts allow = 10.0.0.7", "10.0.0.8", false},
      {"hosts deny = 10.0.0.0/8\nhosts allow = 10.0.0.7", "192.0.2.1", true},
      {"hosts deny = all", "192.0.2.1", false},
      // An address that cannot be read is refused wherever a host rule
      // applies; an IPv6 zone id is read and left out of the comparison.
      {"hosts deny = all", "", false},
      {"hosts deny = all", "not an address", false},
      {"hosts allow = 10.0.0.0/8", "", false},
      {"hosts allow = 10.0.0.0/8", "10.0.0.5 ", false},
      {"hosts allow = 10.0.0.0/8", " 10.0.0.5", false},
      {"hosts allow = 10.0.0.0/8", "10.0.0.5:4242", false},
      {"hosts allow = 10.0.0.0/8", "unix:", false},
      {"hosts allow = 10.0.0.0/8", "unix:/run/php.sock", false},
      {"hosts deny = 192.0.2.1", "unix:", false},
      {"hosts allow = fe80::/10", "fe80::1%eth0", true},
      {"hosts allow = fe80::/10", "fe80::1%", false},
      {"hosts deny = fe80::1", "fe80::1%eth0", false},
      {"hosts allow = fe80::/10", "10.0.0.5%eth0", false},
      {"hosts allow = 10.0.0.0/33", "10.0.0.1", false},
      // The loopback address gets in unless it is denied and not allowed.
      {"hosts allow = 10.0.0.0/8", "127.0.0.1", true},
      {"hosts deny = 127.0.0.1", "127.0.0.1", false},
      {"hosts deny = ALL\nhosts allow = 127.0.0.1", "127.0.0.1", true},
      {"hosts deny = ALL\nhosts allow = ::1", "::1", true},
      {"hosts deny = ALL\nhosts allow = 10.0.0.0/8", "::1", false},
  };
  for (const Host_Case &tCase : aHosts) {
    SCOPED_TRACE(std::string(tCase.pszLines) + " " + tCase.pszAddr);
    std::vector<Smb_Share> vecShares =
        Parse(std::string("[docs]\npath = /v/docs\n") + tCase.pszLines + "\n");
    ASSERT_EQ(vecShares.size(), 1u);
    EXPECT_EQ(TEXT_EDITOR::Host_Allowed(vecShares[0], tCase.pszAddr), tCase.bAllowed);
  }

  // Slashes separate the patterns, so spaces could be part of one. The doubled slash at the end
  // makes an empty pattern, which must not veto anything: notes.txt stays visible.
  std::vector<Smb_Share> vecShares =
      Parse("[docs]\npath = /v/docs\nveto files = /*.tmp/.?/~$*/Thumbs.db//\n");
  ASSERT_EQ(vecShares.size(), 1u);
  // A pattern has to cover the whole name: "*.tmp" takes "a.tmp" and, as the star may stand for
  // nothing, ".tmp", but not "a.tmpx". The question mark stands for exactly one character, so ".?"
  // takes ".x" and not ".xy".
  struct Veto_Case {
    const char *pszName;
    bool bVetoed;
  } aVeto[] = {
      {"a.tmp", true},       {"A.TMP", true},      {".tmp", true},          {"a.tmpx", false},
      {".x", true},          {".xy", false},       {"~$report.docx", true}, {"thumbs.db", true},
      {"Thumbs.dbx", false}, {"notes.txt", false},
  };
  for (const Veto_Case &tCase : aVeto) {
    EXPECT_EQ(TEXT_EDITOR::Is_Vetoed(vecShares[0], tCase.pszName, strlen(tCase.pszName)),
              tCase.bVetoed)
        << tCase.pszName;
  }
}

TEST(SmbConfTest, ShareHoldingAPathIsTheLongestWholeComponentPrefix) {
  // [doc] is a textual prefix of [docs], [sub] lies inside [docs], and [twin] has the path of
  // [docs] once its last slash is dropped. Together they catch a comparison by characters, a
  // search that stops at the first match, and one that lets a later equal path win.
  std::vector<Smb_Share> vecShares = Parse(
      "[docs]\npath=/v1/docs\n[doc]\npath=/v1/doc\n[sub]\npath=/v1/docs/sub\n"
      "[twin]\npath=/v1/docs/\n");
  // "/v1/docs/subway" belongs to docs, because "sub" is not a whole component of it.
  // "/v1/docs/../doc/a" belongs to no share: a path with ".." is refused rather than worked out to
  // /v1/doc/a.
  struct Case {
    const char *pszPath;
    const char *pszShare;  // null: none
  } aCases[] = {
      {"/v1/docs", "docs"},           {"/v1/docs/a/b", "docs"},  {"/v1//docs/./a", "docs"},
      {"/v1/docs/sub", "sub"},        {"/v1/docs/sub/x", "sub"}, {"/v1/docs/subway", "docs"},
      {"/v1/doc/a", "doc"},           {"/v1/docsx/a", nullptr},  {"/v1", nullptr},
      {"/v1/docs/../doc/a", nullptr}, {"v1/docs/a", nullptr},    {"", nullptr},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszPath);
    const Smb_Share *ptShare = TEXT_EDITOR::Find_Share_Holding(vecShares, tCase.pszPath);
    if (tCase.pszShare == nullptr) {
      EXPECT_EQ(ptShare, nullptr);
    } else {
      // Fatal, because the next line reads through the pointer.
      ASSERT_NE(ptShare, nullptr);
      EXPECT_EQ(ptShare->strName, tCase.pszShare);  // the first of equal paths
    }
  }
  EXPECT_EQ(TEXT_EDITOR::Find_Share_Holding(vecShares, nullptr), nullptr);
}

// A share tree in a fresh temporary directory:
//   docs/file.txt, docs/sub/, docs/inlink -> docs/sub, docs/escape -> secret,
//   docs/dirlink -> other, docs/dangling -> nowhere, other/, secret
class ResolveTest : public testing::Test {
 protected:
  // Builds the tree and then the shares that point into it. A fatal assertion here keeps the test
  // body from running, so the tests can rely on the whole tree being there.
  void SetUp() override {
    const char *pszTmp = getenv("TMPDIR");
    std::string strTemplate = std::string(pszTmp != nullptr ? pszTmp : "/tmp") + "/resolve.XXXXXX";
    // mkdtemp writes the generated name over the X characters in place, so it needs the string's
    // own writable buffer and not c_str().
    ASSERT_NE(mkdtemp(&strTemplate[0]), nullptr);
    // Gives an absolute path free of links even if TMPDIR is relative; a share with a relative
    // path would be left without one, and every lookup in it would fail. realpath allocates the
    // result, which is copied and then freed.
    char *pszReal = realpath(strTemplate.c_str(), nullptr);
    ASSERT_NE(pszReal, nullptr);
    m_strRoot = pszReal;
    free(pszReal);
    ASSERT_EQ(mkdir((m_strRoot + "/docs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((m_strRoot + "/docs/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((m_strRoot + "/other").c_str(), 0755), 0);
    Touch(m_strRoot + "/docs/file.txt");
    Touch(m_strRoot + "/secret");
    // A relative target is read from the directory that holds the link, so "sub" means docs/sub
    // and "../other" leaves the share. symlink does not check that the target exists, which is
    // what makes the dangling link possible.
    ASSERT_EQ(symlink("sub", (m_strRoot + "/docs/inlink").c_str()), 0);
    ASSERT_EQ(symlink((m_strRoot + "/secret").c_str(), (m_strRoot + "/docs/escape").c_str()), 0);
    ASSERT_EQ(symlink("../other", (m_strRoot + "/docs/dirlink").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (m_strRoot + "/docs/dangling").c_str()), 0);
    // The order matters: docs, other and gone are shares 0, 1 and 2, and the resolving test
    // expects those indexes. The folder of [gone] is not created, and [nopath] has no path at all.
    // The slash after "/docs/" must not show up in resolved paths.
    std::string strConf = "[docs]\npath = " + m_strRoot + "/docs/\n[other]\npath = " + m_strRoot +
                          "/other\n[gone]\npath = " + m_strRoot + "/gone\n[nopath]\n";
    m_vecShares = Parse(strConf);
  }
  // The quotes keep a directory name with spaces as one argument for the shell. rm removes the
  // links themselves and does not follow them.
  void TearDown() override {
    std::string strCommand = "rm -rf '" + m_strRoot + "'";
    EXPECT_EQ(system(strCommand.c_str()), 0);
  }
  // Returns nothing because ASSERT_NE needs a void function. A failure leaves only this function,
  // not the SetUp that called it.
  static void Touch(const std::string &strPath) {
    FILE *pfFile = fopen(strPath.c_str(), "w");
    ASSERT_NE(pfFile, nullptr);
    fclose(pfFile);
  }
  std::string m_strRoot;
  std::vector<Smb_Share> m_vecShares;
};

// Resolving is work on text alone: the share's name is replaced by its path, and empty and "."
// components are dropped. Any ".." is refused, even in "/docs/sub/..", which would stay inside the
// share.
TEST_F(ResolveTest, JoinsInsideTheShareAndRefusesEverythingElse) {
  // One component of 300 characters, longer than the 255 that common Linux file systems accept,
  // yet it has to resolve, as length is judged only against the buffer. The table keeps a pointer
  // into this string, so it must outlive the table.
  const std::string str300 = "/docs/" + std::string(300, 'a') + "/x";
  struct Case {
    std::string strVirtual;
    const char *pszExpected;  // relative to the root; null: failure
  } aCases[] = {
      {"/docs/file.txt", "/docs/file.txt"},
      {"/DOCS/file.txt", "/docs/file.txt"},
      {"/docs", "/docs"},
      {"/docs/", "/docs"},
      {"//docs", "/docs"},
      {"/./docs/.//sub/./new.txt", "/docs/sub/new.txt"},
      {"/docs/new/deeper/x.txt", "/docs/new/deeper/x.txt"},
      {"/docs/file.txt/x", "/docs/file.txt/x"},
      {"/docs/inlink/new.txt", "/docs/inlink/new.txt"},
      {"/other/a", "/other/a"},
      {"/docs/../etc/passwd", nullptr},
      {"/docs/a/../../x", nullptr},
      {"/docs/..", nullptr},
      {"/docs/sub/..", nullptr},
      // No file is looked at: where links lead is the walk's to find.
      {"/docs/escape", "/docs/escape"},
      {"/docs/escape/x", "/docs/escape/x"},
      {"/docs/dirlink/a", "/docs/dirlink/a"},
      {"/docs/dangling", "/docs/dangling"},
      {"/nosuch/a", nullptr},
      // The folder is opened by the platform call, not here.
      {"/gone/a", "/gone/a"},
      {"/nopath/a", nullptr},
      {"/", nullptr},
      {"//", nullptr},
      {"", nullptr},
      {"docs/file.txt", nullptr},
      {"/docs/" + std::string(5000, 'a'), nullptr},
      {str300, str300.c_str()},
  };
  for (const Case &tCase : aCases) {
    // Cut to 80 characters, since one of the paths is more than 5000 long.
    SCOPED_TRACE(tCase.strVirtual.substr(0, 80));
    // The 4096 bytes are what makes the path of 5000 letters fail, while the one with 300 letters
    // fits.
    char szAbsPath[4096] = {0};
    int iIndex = -1;
    int iRet = TEXT_EDITOR::Resolve_Virtual_Path(m_vecShares, tCase.strVirtual.c_str(),
                                                 sizeof(szAbsPath), szAbsPath, &iIndex);
    if (tCase.pszExpected == nullptr) {
      EXPECT_LT(iRet, 0);
    } else {
      EXPECT_EQ(iRet, 0);
      EXPECT_EQ(std::string(szAbsPath), m_strRoot + tCase.pszExpected);
      // The expected index is derived from the words in the virtual path: "other" gives 1, "gone"
      // gives 2, and anything else is docs with 0. This holds only as long as no resolvable docs
      // path in the table contains either word; a case such as "/docs/other.txt" would be expected
      // at 1.
      const int iExpected = tCase.strVirtual.find("other") != std::string::npos  ? 1
                            : tCase.strVirtual.find("gone") != std::string::npos ? 2
                                                                                 : 0;
      EXPECT_EQ(iIndex, iExpected);
    }
  }
  char szAbsPath[16];
  // A null path is an ordinary failure, not a crash. The last argument may be null when the caller
  // does not need the share's index, as the successful call in the next test shows.
  EXPECT_LT(TEXT_EDITOR::Resolve_Virtual_Path(m_vecShares, nullptr, sizeof(szAbsPath), szAbsPath,
                                              nullptr),
            0);
}

TEST_F(ResolveTest, ResultMustFitTheBufferWithItsNul) {
  const std::string strExpected = m_strRoot + "/docs/file.txt";
  // Exactly the length of the path plus one byte for the terminating NUL, the smallest buffer that
  // may succeed.
  std::vector<char> vecBuffer(strExpected.size() + 1, 'x');
  EXPECT_EQ(TEXT_EDITOR::Resolve_Virtual_Path(m_vecShares, "/docs/file.txt", vecBuffer.size(),
                                              vecBuffer.data(), nullptr),
            0);
  EXPECT_EQ(std::string(vecBuffer.data()), strExpected);
  // One byte less: the characters would fit, the NUL would not. This must be refused rather than
  // cut short, since a shortened path could name a different file.
  std::vector<char> vecShort(strExpected.size(), 'x');
  EXPECT_LT(TEXT_EDITOR::Resolve_Virtual_Path(m_vecShares, "/docs/file.txt", vecShort.size(),
                                              vecShort.data(), nullptr),
            0);
  // Still all 'x', so a refused call has written nothing. The string is built from the iterators
  // because the buffer holds no NUL to stop at.
  EXPECT_EQ(std::string(vecShort.begin(), vecShort.end()), std::string(vecShort.size(), 'x'));
}

}  // namespace

// Files that "include" names, in a fresh temporary directory.
class IncludeTest : public testing::Test {
 protected:
  void SetUp() override {
    const char *pszTmp = getenv("TMPDIR");
    std::string strTemplate = std::string(pszTmp != nullptr ? pszTmp : "/tmp") + "/include.XXXXXX";
    ASSERT_NE(mkdtemp(&strTemplate[0]), nullptr);
    m_strDir = strTemplate;
  }
  void TearDown() override {
    std::string strCommand = "rm -rf '" + m_strDir + "'";
    EXPECT_EQ(system(strCommand.c_str()), 0);
  }
  // Writes the text unchanged. "DIR" is replaced only in what Read is given, so a file that
  // includes another has to spell out m_strDir.
  void Write(const std::string &strName, const std::string &strText) {
    FILE *pfFile = fopen((m_strDir + "/" + strName).c_str(), "w");
    ASSERT_NE(pfFile, nullptr);
    fwrite(strText.data(), 1, strText.size(), pfFile);
    fclose(pfFile);
  }
  // The shares of strText, read for the client (user, primary group,
  // address); "DIR" in it stands for the test's directory.
  bool Read(std::string strText, std::vector<Smb_Share> &vecShares, const char *pszUser = "",
            const char *pszGroup = "", const char *pszAddr = "") {
    for (size_t i; (i = strText.find("DIR")) != std::string::npos;) {
      strText.replace(i, 3, m_strDir);
    }
    // Carries data both ways: the client goes in for the substitutions, and the list of included
    // files comes out. A new one for each call keeps the files of an earlier reading out of the
    // list.
    TEXT_EDITOR::Smb_Conf_Reading tReading;
    tReading.oClient.strUser = pszUser;
    tReading.oClient.strPrimaryGroup = pszGroup;
    tReading.oClient.strAddr = pszAddr;
    bool bOk = TEXT_EDITOR::Parse_Smb_Conf(strText.data(), strText.size(), vecShares, nullptr,
                                           nullptr, &tReading);
    // Taken over whether or not the parse succeeded, and replaces the list of the previous Read.
    m_vecFiles = tReading.vecFiles;
    return bOk;
  }
  std::string m_strDir;
  std::vector<TEXT_EDITOR::Smb_Conf_File> m_vecFiles;
};

// The included lines count where the include stands: for the section it
// stands in, and a section they open goes on after it.
TEST_F(IncludeTest, IncludedLinesCountWhereTheIncludeStands) {
  // The first line stands before any header, so it belongs to the section that holds the include,
  // [docs]. The header after it ends [docs] for the including text as well.
  Write("extra.conf", "valid users = alice\n[more]\npath = /v/more\n");
  std::vector<Smb_Share> vecShares;
  ASSERT_TRUE(
      Read("[docs]\npath = /v/docs\nwritable = yes\ninclude = DIR/extra.conf\n"
           "writable = no\n",
           vecShares));
  ASSERT_EQ(vecShares.size(), 2u);
  EXPECT_EQ(vecShares[0].strName, "docs");
  // Shows where the last "writable = no" went: alice keeps 2 because the line fell to [more]. Had
  // it reached [docs], she would get 1. The 3 for bob shows that the included valid users line did
  // reach [docs].
  EXPECT_EQ(TEXT_EDITOR::Share_Privilege(vecShares[0], "alice", {}), 2);
  EXPECT_EQ(TEXT_EDITOR::Share_Privilege(vecShares[0], "bob", {}), 3);
  EXPECT_EQ(vecShares[1].strName, "more");
  EXPECT_EQ(vecShares[1].strPath, "/v/more");
  EXPECT_TRUE(vecShares[1].bReadOnly);  // the line after the include is [more]'s
  // Only included files are listed, not the text that was handed in.
  ASSERT_EQ(m_vecFiles.size(), 1u);
  EXPECT_EQ(m_vecFiles[0].strPath, m_strDir + "/extra.conf");
  EXPECT_TRUE(m_vecFiles[0].bExists);
}

TEST_F(IncludeTest, NestedMissingSubstitutedAndLooping) {
  // one.conf leads to two.conf, and loop.conf to itself. The other three are named after a user, a
  // group and an address, so they are found only when the client's values are put into the
  // include's name.
  Write("one.conf", "include = " + m_strDir + "/two.conf\n");
  Write("two.conf", "[deep]\npath = /v/deep\n");
  Write("user-alice.conf", "[docs]\nvalid users = alice\n");
  Write("group-staff.conf", "[docs]\nread only = no\n");
  Write("addr-10.0.0.5.conf", "[docs]\nhosts deny = ALL\n");
  Write("loop.conf", "include = " + m_strDir + "/loop.conf\n");

  std::vector<Smb_Share> vecShares;
  ASSERT_TRUE(Read("[docs]\npath = /v/docs\ninclude = DIR/one.conf\ninclude = DIR/missing.conf\n",
                   vecShares));
  ASSERT_EQ(vecShares.size(), 2u);
  EXPECT_EQ(vecShares[1].strName, "deep");
  // In the order they are met, nested ones in their place: one.conf, two.conf, missing.conf. The
  // absent file is listed as well, so the list also tells which files would change the result if
  // they appeared.
  ASSERT_EQ(m_vecFiles.size(), 3u);
  EXPECT_FALSE(m_vecFiles[2].bExists);  // a missing file is skipped, as Samba does

  const std::string strPerClient =
      "[docs]\npath = /v/docs\ninclude = DIR/user-%U.conf\ninclude = DIR/group-%G.conf\n"
      "include = DIR/addr-%I.conf\n";
  // For this client the names become user-alice.conf, group-staff.conf and addr-10.0.0.5.conf, and
  // each file changes a different setting. vecShares still holds two shares from the reading
  // before; a successful parse replaces them, hence the size of 1.
  ASSERT_TRUE(Read(strPerClient, vecShares, "alice", "staff", "10.0.0.5"));
  ASSERT_EQ(vecShares.size(), 1u);
  EXPECT_EQ(vecShares[0].vecValidUsers, std::vector<std::string>{"alice"});
  EXPECT_FALSE(vecShares[0].bReadOnly);
  EXPECT_EQ(vecShares[0].vecHostsDeny, std::vector<std::string>{"ALL"});
  // The same text for another client: user-bob.conf, group-users.conf and addr-10.0.0.6.conf do
  // not exist, so the share keeps its defaults and nothing of alice's settings remains.
  ASSERT_TRUE(Read(strPerClient, vecShares, "bob", "users", "10.0.0.6"));
  ASSERT_EQ(vecShares.size(), 1u);
  EXPECT_TRUE(vecShares[0].vecValidUsers.empty());
  EXPECT_TRUE(vecShares[0].bReadOnly);
  EXPECT_TRUE(vecShares[0].vecHostsDeny.empty());

  // An include in a section that is no share still counts, and a file that
  // includes itself ends the reading, as Samba refuses it past 100 levels.
  ASSERT_TRUE(Read("[printers]\ninclude = DIR/two.conf\n", vecShares));
  ASSERT_EQ(vecShares.size(), 1u);
  EXPECT_FALSE(Read("[docs]\npath = /v/docs\ninclude = DIR/loop.conf\n", vecShares));
}

// A relative name is found from "/", where smbd works, whatever the
// program's own working directory.
TEST_F(IncludeTest, RelativeNameIsFoundFromTheRoot) {
  Write("rel.conf", "[rel]\npath = /v/rel\n");
  // Dropping the leading slash turns "/tmp/include.ab12cd" into "tmp/include.ab12cd", which is
  // correct only when read from the root directory.
  const std::string strRelative = m_strDir.substr(1) + "/rel.conf";
  // From the test's directory, the relative name leads nowhere.
  const int fdBack = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fdBack, 0);
  // The working directory belongs to the whole process, so it has to be put back before another
  // test runs. The descriptor opened above leads back to it without needing its name.
  ASSERT_EQ(chdir(m_strDir.c_str()), 0);
  std::vector<Smb_Share> vecShares;
  // The result is kept and asserted only after fchdir and close: a fatal assertion at this point
  // would return with the working directory still changed.
  const bool bRead = Read("include = " + strRelative + "\n", vecShares);
  EXPECT_EQ(fchdir(fdBack), 0);
  close(fdBack);
  ASSERT_TRUE(bRead);
  ASSERT_EQ(vecShares.size(), 1u);
  EXPECT_EQ(vecShares[0].strName, "rel");
  ASSERT_EQ(m_vecFiles.size(), 1u);
  // The list holds the absolute path, not the name as written in the include, so it can be used
  // from any working directory.
  EXPECT_EQ(m_vecFiles[0].strPath, m_strDir + "/rel.conf");
}

// A file that exists but cannot be read makes the whole configuration
// unreadable: its rules cannot be left out.
TEST_F(IncludeTest, UnreadableIncludedFileRefusesTheConfiguration) {
  // A directory can be opened for reading but not read as a file. Taking away the permissions of a
  // plain file would not do, since root could read it all the same.
  ASSERT_EQ(mkdir((m_strDir + "/dir.conf").c_str(), 0755), 0);
  std::vector<Smb_Share> vecShares;
  EXPECT_FALSE(Read("[docs]\npath = /v/docs\ninclude = DIR/dir.conf\n", vecShares));
}

// Names as Samba compares them: veto and hide patterns without case beyond
// ASCII unless "case sensitive", dot files hidden unless "hide dot files =
// no", and quotes anywhere in a list's name.
TEST(SmbConfTest, NamesAsSambaComparesThem) {
  // The two rows with escaped bytes split the string because a hexadecimal escape runs on over
  // every hex digit, and the "c" behind it is one. In the second of them the two UTF-8 bytes of a
  // single letter have to count as one character for "?".
  struct Case {
    const char *pszLines;
    const char *pszName;
    bool bVetoed;
    bool bHidden;
  } aCases[] = {
      {"veto files = /Überweisung*/", "überweisung.txt", true, false},
      {"veto files = /ÉTÉ.txt/", "été.txt", true, false},
      {"veto files = /straße/", "STRASSE", false, false},  // no full case folding in Samba
      {"veto files = /Überweisung*/\ncase sensitive = yes", "überweisung.txt", false, false},
      {"veto files = /A.TXT/\ncase sensitive = yes", "a.txt", false, false},
      {"veto files = /a.txt/\ncase sensitive = yes", "a.txt", true, false},
      {"veto files = /A.TXT/\ncase sensitive = auto", "a.txt", true, false},
      {"veto files = /a?c/",
       "a\xff"
       "c",
       true, false},  // a stray byte is one character
      {"veto files = /a?c/",
       "a\xc3\xa9"
       "c",
       true, false},
      {"", ".profile", false, true},
      {"hide dot files = no", ".profile", false, false},
      {"hide files = /secret*/", "Secret.txt", false, true},
      {"hide files = /secret*/\ncase sensitive = yes", "Secret.txt", false, false},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(std::string(tCase.pszLines) + " " + tCase.pszName);
    std::vector<Smb_Share> vecShares =
        Parse(std::string("[docs]\npath = /v/docs\n") + tCase.pszLines + "\n");
    ASSERT_EQ(vecShares.size(), 1u);
    // The length in bytes, not in characters; names with letters beyond ASCII are longer than they
    // look.
    const size_t cbName = strlen(tCase.pszName);
    // Vetoed and hidden are separate answers: a vetoed name is not reported as hidden, and a dot
    // file is hidden without being vetoed.
    EXPECT_EQ(TEXT_EDITOR::Is_Vetoed(vecShares[0], tCase.pszName, cbName), tCase.bVetoed);
    EXPECT_EQ(TEXT_EDITOR::Is_Marked_Hidden(vecShares[0], tCase.pszName, cbName), tCase.bHidden);
  }
  std::vector<Smb_Share> vecShares = Parse(
      "[docs]\npath = /v/docs\nvalid users = @\"team a\", \"bob smith\" +\"x y\"\nbrowseable = "
      "no\n");
  ASSERT_EQ(vecShares.size(), 1u);
  // The quotes are removed wherever they stand, the group mark before them stays part of the
  // entry, and a blank inside them does not end the name.
  EXPECT_EQ(vecShares[0].vecValidUsers, (std::vector<std::string>{"@team a", "bob smith", "+x y"}));
  EXPECT_FALSE(vecShares[0].bBrowseable);
  // The stored "@team a" is matched with its blank: a member of "team a" may read, while a member
  // of "team" is refused.
  EXPECT_EQ(TEXT_EDITOR::Share_Privilege(vecShares[0], "carol", {"team a"}), 1);
  EXPECT_EQ(TEXT_EDITOR::Share_Privilege(vecShares[0], "carol", {"team"}), 3);
}

// Samba's substitutions in a share's path, for the client; a value that is
// unknown or would lead elsewhere leaves the share without a path.
TEST(SmbConfTest, SubstitutionsInEverySharesPath) {
  TEXT_EDITOR::Smb_Client oAlice;
  oAlice.strUser = "alice";
  oAlice.strPrimaryGroup = "staff";
  oAlice.strHome = "/home/alice";
  oAlice.strAddr = "10.0.0.5";
  // All fields are left empty, as for a client nothing is known about.
  TEXT_EDITOR::Smb_Client oNobody;
  TEXT_EDITOR::Smb_Client oSlashed = oAlice;
  // A slash in a value would add a component, turning /v/groups/%G into /v/groups/a/b, so it must
  // yield no path at all.
  oSlashed.strPrimaryGroup = "a/b";
  struct Case {
    const char *pszRaw;
    const TEXT_EDITOR::Smb_Client *ptClient;
    const char *pszPath;
  } aCases[] = {
      {"/v/per/%U", &oAlice, "/v/per/alice"},
      {"/v/per/%u/", &oAlice, "/v/per/alice"},
      {"/v/%S/x", &oAlice, "/v/docs/x"},
      {"/v/groups/%G", &oAlice, "/v/groups/staff"},
      {"%H/docs", &oAlice, "/home/alice/docs"},
      {"/v/%I", &oAlice, "/v/10.0.0.5"},
      {"/v/100%x", &oAlice, "/v/100%x"},  // no substitution of that name
      {"/v/per/%U", &oNobody, ""},        // never the parent of every user's folder
      {"/v/groups/%G", &oSlashed, ""},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszRaw);
    // The second argument is the share's name, which %S stands for. An unknown user must not
    // simply vanish from "/v/per/%U", as that would leave "/v/per" with everybody's folders in it;
    // the result is an empty path.
    EXPECT_EQ(TEXT_EDITOR::Substitute_Share_Path(tCase.pszRaw, "docs", *tCase.ptClient),
              tCase.pszPath);
  }
  // A share's path is substituted for the client the reading is for.
  TEXT_EDITOR::Smb_Conf_Reading tReading;
  tReading.oClient = oAlice;
  const std::string strConf = "[docs]\npath = /v/per/%U\n";
  std::vector<Smb_Share> vecShares;
  ASSERT_TRUE(TEXT_EDITOR::Parse_Smb_Conf(strConf.data(), strConf.size(), vecShares, nullptr,
                                          nullptr, &tReading));
  ASSERT_EQ(vecShares.size(), 1u);
  EXPECT_EQ(vecShares[0].strPath, "/v/per/alice");
  // The same text without a client: the share stays in the list, but its path is empty, so no path
  // can resolve into it.
  vecShares = Parse(strConf);
  ASSERT_EQ(vecShares.size(), 1u);
  EXPECT_EQ(vecShares[0].strPath, "");
}

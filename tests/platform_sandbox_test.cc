// The parts of the platform layer that need root and the test accounts:
// identity switching, effective permission as the kernel grants it, share
// privileges through the real user and group databases, the share list, and
// the ACL fix-up of a moved file. Runs inside the test sandbox.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/access.h"
#include "platform/file.h"
#include "platform/identity.h"
#include "platform/linux/beneath.h"
#include "platform/share.h"
#include "tests/sandbox.h"

namespace {

using sandbox::kAlice;
using sandbox::kBob;
using sandbox::kCarol;

// A snapshot of the process's credentials, taken before and after a switch and compared field by
// field. The groups are kept sorted so that comparing two vectors does not depend on the order in
// which the kernel or the group database lists them.
struct Ids {
  uid_t idReal, idEffective, idSaved;
  gid_t idGroup;
  std::vector<gid_t> vecGroups;  // sorted
};

// Asks getgroups for the count first, with size zero, and then for the list itself. The group
// recorded is the effective one, since that and the effective user are what a switch changes; the
// real and saved users are read to show that they stay root's.
Ids Current_Ids() {
  Ids tIds;
  uid_t idReal = 0, idEffective = 0, idSaved = 0;
  getresuid(&idReal, &idEffective, &idSaved);
  tIds.idReal = idReal;
  tIds.idEffective = idEffective;
  tIds.idSaved = idSaved;
  tIds.idGroup = getegid();
  int nGroups = getgroups(0, nullptr);
  tIds.vecGroups.resize(static_cast<size_t>(nGroups));
  getgroups(nGroups, tIds.vecGroups.data());
  std::sort(tIds.vecGroups.begin(), tIds.vecGroups.end());
  return tIds;
}

// Takes its argument by value, so an expected list can be written in any order and sorted in its
// own copy before it is compared with Ids::vecGroups.
std::vector<gid_t> Sorted(std::vector<gid_t> vecGroups) {
  std::sort(vecGroups.begin(), vecGroups.end());
  return vecGroups;
}

// root's groups as the group database gives them.
std::vector<gid_t> Root_Groups() {
  // The number goes in as the array's room and comes back as the count of groups found, which the
  // resize below cuts the array to. If root had more than 64 groups, getgrouplist would return -1
  // and the expectation would fail.
  int nGroups = 64;
  std::vector<gid_t> vecGroups(static_cast<size_t>(nGroups));
  EXPECT_GE(getgrouplist("root", 0, vecGroups.data(), &nGroups), 0);
  vecGroups.resize(static_cast<size_t>(nGroups));
  return Sorted(vecGroups);
}

// A test may leave a user's identity in effect, as the first one below ends as carol. gtest runs
// TearDown even after a failed ASSERT in the body, so the return to root does not depend on how
// far the test came, and the next SetUp starts from root.
class PlatformSandboxTest : public testing::Test {
 protected:
  void SetUp() override { sandbox::Reset(); }
  // Every test ends as root, whatever it did.
  void TearDown() override { ASSERT_EQ(ChCurProc_To_Root(), 0); }
};

// The ACL in libacl's short form, with entries joined by commas, such as "u::rw-,g::---,o::---"
// for a plain file of mode 0600. Entries appear as stored, not as the mask limits them. A failure
// gives "(error)", so a comparison fails with a readable text. The ACL and the text are separate
// allocations, each needing its own acl_free.
std::string Acl_Text(const std::string &strPath, acl_type_t idType) {
  acl_t tAcl = acl_get_file(strPath.c_str(), idType);
  if (tAcl == nullptr) return "(error)";
  char *pszText = acl_to_any_text(tAcl, nullptr, ',', TEXT_ABBREVIATE);
  std::string strText = pszText != nullptr ? pszText : "(error)";
  acl_free(pszText);
  acl_free(tAcl);
  return strText;
}

// Replaces the whole ACL of the given type with the one written in pszText. The ACL is freed
// before the result is asserted, because a failed ASSERT returns at once. That return leaves only
// this helper; the calling test goes on.
void Set_Acl(const std::string &strPath, acl_type_t idType, const char *pszText) {
  acl_t tAcl = acl_from_text(pszText);
  ASSERT_NE(tAcl, nullptr) << pszText;
  int iRet = acl_set_file(strPath.c_str(), idType, tAcl);
  acl_free(tAcl);
  ASSERT_EQ(iRet, 0) << strPath << " " << pszText << ": " << strerror(errno);
}

// Uses lstat, so a link in place of the file would show its own mode and not its target's. The
// mask keeps the permission, set-id and sticky bits and drops the file type.
mode_t Mode(const std::string &strPath) {
  struct stat tStat;
  EXPECT_EQ(lstat(strPath.c_str(), &tStat), 0) << strPath;
  return tStat.st_mode & 07777;
}

// Each step starts from the identity the step before it left, so the order of the table matters:
// it covers root to user, user to user and user to root. The expected groups are complete lists,
// so a group left over from the previous user fails the comparison just as a missing one does.
TEST_F(PlatformSandboxTest, SwitchesBetweenUsersAndBackToRoot) {
  const std::vector<gid_t> vecRootGroups = Root_Groups();
  struct Step {
    const char *pszUser;  // null: back to root
    uid_t idUser;
    gid_t idGroup;
    std::vector<gid_t> vecGroups;
  } aSteps[] = {
      {kAlice.pszName, kAlice.idUser, kAlice.idGroup,
       Sorted({kAlice.idGroup, sandbox::kEditorsGid})},
      // From one user straight to another: nothing of the first stays.
      {kCarol.pszName, kCarol.idUser, kCarol.idGroup, {kCarol.idGroup}},
      {kBob.pszName, kBob.idUser, kBob.idGroup, Sorted({kBob.idGroup, sandbox::kEditorsGid})},
      {nullptr, 0, 0, vecRootGroups},
      {kCarol.pszName, kCarol.idUser, kCarol.idGroup, {kCarol.idGroup}},
      {nullptr, 0, 0, vecRootGroups},
  };
  for (const Step &tStep : aSteps) {
    SCOPED_TRACE(tStep.pszUser != nullptr ? tStep.pszUser : "root");
    int iRet =
        tStep.pszUser != nullptr ? ChCurProc_Uid_and_Gid(1, tStep.pszUser) : ChCurProc_To_Root();
    ASSERT_EQ(iRet, 0);
    Ids tIds = Current_Ids();
    EXPECT_EQ(tIds.idEffective, tStep.idUser);
    EXPECT_EQ(tIds.idGroup, tStep.idGroup);
    EXPECT_EQ(tIds.vecGroups, tStep.vecGroups);
    // A process whose effective user is not root may set it back to its real or saved one. These
    // two staying 0 is what makes ChCurProc_To_Root possible after a switch.
    EXPECT_EQ(tIds.idReal, 0u);
    EXPECT_EQ(tIds.idSaved, 0u);
  }

  // As the user, the kernel refuses what only root may do; the real uid
  // stays root, so access() would still say yes.
  sandbox::Write_File("/volume1/docs/root-only", "x", 0600);
  // open checks the effective user and access() the real one. As carol, the two therefore disagree
  // about the same 0600 file, which is why permission has to be found out by acting as the user
  // and not through access().
  ASSERT_EQ(ChCurProc_Uid_and_Gid(1, kCarol.pszName), 0);
  EXPECT_EQ(open("/volume1/docs/root-only", O_RDONLY), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(access("/volume1/docs/root-only", R_OK), 0);
}

// Each round starts as alice and not as root, so a switch that went back to root first and then
// failed on the name would be noticed: the effective user would read 0 afterwards. The unknown
// name, the empty one and null must all be refused with a negative result.
TEST_F(PlatformSandboxTest, FailedSwitchChangesNothing) {
  for (const char *pszUser : {"no-such-account", "", static_cast<const char *>(nullptr)}) {
    ASSERT_EQ(ChCurProc_Uid_and_Gid(1, kAlice.pszName), 0);
    Ids tBefore = Current_Ids();
    EXPECT_LT(ChCurProc_Uid_and_Gid(1, pszUser), 0);
    Ids tAfter = Current_Ids();
    EXPECT_EQ(tAfter.idEffective, tBefore.idEffective);
    EXPECT_EQ(tAfter.idGroup, tBefore.idGroup);
    EXPECT_EQ(tAfter.vecGroups, tBefore.vecGroups);
  }
}

TEST_F(PlatformSandboxTest, EffectivePermissionIsWhatTheKernelGrantsTheAccount) {
  const std::string strDir = "/volume1/docs/perm";
  ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
  // Only its owner, root, may pass through this folder. The file put in it later has mode 0666,
  // yet alice cannot reach it, so the question about it must fail and not answer 6.
  ASSERT_EQ(mkdir((strDir + "/closed").c_str(), 0700), 0);
  // The expected numbers add up 4 for read, 2 for write and 1 for execute. In "acl-masked" bob's
  // rwx is cut by the mask r-- to 4, while alice and carol match no user or group entry and get 4
  // from o::r--. In "acl-deny-user" alice's own empty entry decides, so she gets 0 although
  // everyone else has rw-, which is 6.
  struct Case {
    const char *pszFile;
    mode_t idMode;
    gid_t idGroup;
    const char *pszAcl;  // access ACL, or null
    unsigned int idAlice, idBob, idCarol;
  } aCases[] = {
      {"owner-only", 0600, 0, nullptr, 0, 0, 0},
      {"group-read", 0640, sandbox::kEditorsGid, nullptr, 4, 4, 0},
      {"everyone", 0666, 0, nullptr, 6, 6, 6},
      {"exec", 0755, 0, nullptr, 5, 5, 5},
      {"acl-user", 0600, 0, "u::rw-,u:carol:rw-,g::---,m::rw-,o::---", 0, 0, 6},
      {"acl-group", 0600, 0, "u::rw-,g::---,g:editors:rwx,m::rwx,o::---", 7, 7, 0},
      {"acl-masked", 0600, 0, "u::rw-,u:bob:rwx,g::---,m::r--,o::r--", 4, 4, 4},
      {"acl-deny-user", 0666, 0, "u::rw-,u:alice:---,g::rw-,m::rw-,o::rw-", 0, 6, 6},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszFile);
    const std::string strPath = strDir + "/" + tCase.pszFile;
    sandbox::Write_File(strPath, "x", tCase.idMode, 0, tCase.idGroup);
    // Set after the file is written, since the ACL replaces what the mode granted: "acl-group"
    // starts at 0600 and ends with rwx for editors.
    if (tCase.pszAcl != nullptr) Set_Acl(strPath, ACL_TYPE_ACCESS, tCase.pszAcl);
    for (const auto &tUser :
         {std::make_pair(kAlice.pszName, tCase.idAlice), std::make_pair(kBob.pszName, tCase.idBob),
          std::make_pair(kCarol.pszName, tCase.idCarol)}) {
      // 99 cannot be a sum of permission bits, which end at 7, so an answer that was never written
      // shows up.
      unsigned int idPermission = 99;
      EXPECT_EQ(Kestrix_Get_Effective_Permission(tUser.first, 1, strPath.c_str(), &idPermission),
                0);
      EXPECT_EQ(idPermission, tUser.second) << tUser.first;
    }
  }
  sandbox::Write_File(strDir + "/closed/file", "x", 0666);
  // One variable serves the three failing calls below, and the check after them shows that none of
  // them wrote to it: a caller's value survives a path that cannot be reached, a missing file and
  // an unknown account.
  unsigned int idPermission = 99;
  EXPECT_LT(Kestrix_Get_Effective_Permission(kAlice.pszName, 1, (strDir + "/closed/file").c_str(),
                                             &idPermission),
            0);
  EXPECT_LT(Kestrix_Get_Effective_Permission(kAlice.pszName, 1, (strDir + "/missing").c_str(),
                                             &idPermission),
            0);
  EXPECT_LT(Kestrix_Get_Effective_Permission("no-such-account", 1, (strDir + "/everyone").c_str(),
                                             &idPermission),
            0);
  EXPECT_EQ(idPermission, 99u);
}

// The answer about bob is found under bob's identity, so the call has to put back whoever was
// asking. The callers are root, alice and carol, and each asks once with success (0644 gives bob
// 4) and once about a missing file, because the way back has to work on the failure path too.
TEST_F(PlatformSandboxTest, EffectivePermissionReturnsToTheCallersIdentity) {
  sandbox::Write_File("/volume1/docs/f", "x", 0644);
  const std::vector<gid_t> vecRootGroups = Root_Groups();
  for (const char *pszCaller :
       {static_cast<const char *>(nullptr), kAlice.pszName, kCarol.pszName}) {
    SCOPED_TRACE(pszCaller != nullptr ? pszCaller : "root");
    ASSERT_EQ(pszCaller != nullptr ? ChCurProc_Uid_and_Gid(1, pszCaller) : ChCurProc_To_Root(), 0);
    Ids tBefore = Current_Ids();
    unsigned int idPermission = 0;
    EXPECT_EQ(Kestrix_Get_Effective_Permission(kBob.pszName, 1, "/volume1/docs/f", &idPermission),
              0);
    EXPECT_EQ(idPermission, 4u);
    EXPECT_LT(
        Kestrix_Get_Effective_Permission(kBob.pszName, 1, "/volume1/docs/none", &idPermission), 0);
    Ids tAfter = Current_Ids();
    EXPECT_EQ(tAfter.idEffective, tBefore.idEffective);
    EXPECT_EQ(tAfter.idGroup, tBefore.idGroup);
    EXPECT_EQ(tAfter.vecGroups, tBefore.vecGroups);
    // If the saved user were lost on the way, the effective user could still look right here while
    // the way back to root was gone.
    EXPECT_EQ(tAfter.idSaved, 0u);
  }
}

TEST_F(PlatformSandboxTest, SharePrivilegeUsesTheAccountsGroups) {
  sandbox::Write_Smb_Conf(
      "[team]\n path = /volume1/docs\n read only = yes\n valid users = @editors, carol\n"
      " write list = +editors\n read list = bob\n"
      "[Private]\n path = /volume1/private\n writable = yes\n invalid users = @editors\n");
  // Privilege 2 is writing, 1 reading only and 3 no access. In [team] alice writes through the
  // editors group despite "read only = yes"; carol is a valid user but on no write list, so she
  // gets 1. In [Private] the editors are shut out, so alice gets 3 and carol 2. The last two paths
  // lie in neither share, so the call fails and gives no privilege.
  struct Case {
    const char *pszUser;
    const char *pszPath;
    int iPrivilege;  // 0: the call fails
  } aCases[] = {
      {"alice", "/volume1/docs/a.txt", 2},
      {"bob", "/volume1/docs/a.txt", 2},  // write list wins over read list
      {"carol", "/volume1/docs/sub/a.txt", 1},
      {"no-such-account", "/volume1/docs/a.txt", 3},
      {"alice", "/volume1/private/a.txt", 3},
      {"carol", "/volume1/private", 2},
      {"alice", "/volume1/public/a.txt", 0},
      {"alice", "/volume1", 0},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(std::string(tCase.pszUser) + " " + tCase.pszPath);
    int iPrivilege = 0;
    int iRet = Kestrix_Get_Share_Privilege(tCase.pszUser, 1, tCase.pszPath, &iPrivilege);
    if (tCase.iPrivilege == 0) {
      EXPECT_NE(iRet, 0);
    } else {
      EXPECT_EQ(iRet, 0);
      EXPECT_EQ(iPrivilege, tCase.iPrivilege);
    }
  }
  char szName[255] = {0};
  EXPECT_EQ(Get_Share_Name_From_Path(0, "/volume1/private/sub", sizeof(szName), szName), 0);
  EXPECT_STREQ(szName, "Private");
  // "Private" has 7 characters and needs 8 bytes with its NUL, so a buffer of 7 is refused and the
  // name is not cut short. In the next line the size is enough, but no share in this configuration
  // holds the path.
  EXPECT_LT(Get_Share_Name_From_Path(0, "/volume1/private/sub", 7, szName), 0);
  EXPECT_LT(Get_Share_Name_From_Path(0, "/volume2/acl", sizeof(szName), szName), 0);
}

// Works on the configuration the sandbox starts with, not one written here. The string compared
// below fixes the order of the list as well as its names, and "+acl" marks the one share whose ACL
// flag is set.
TEST_F(PlatformSandboxTest, ShareListAndVirtualPathsFollowTheConfiguration) {
  PT_SMB_SHARE ptList = nullptr;
  ASSERT_EQ(Get_Samba_Share_List(0x0B000F4F, nullptr, -1, 1, nullptr, &ptList), 0);
  std::string strNames;
  for (PT_SMB_SHARE pt = ptList; pt != nullptr; pt = pt->ptNext) {
    strNames += std::string(pt->pszName) + (pt->bEnableAcl ? "+acl " : " ");
  }
  Release_Share_List(ptList);
  EXPECT_EQ(strNames, "docs public acl+acl private locked outside ");

  // The walk that finds where a path leads runs as the session's user.
  setenv("REMOTE_USER", "alice", 1);
  char szAbsPath[4096];
  // The share is found although "Docs" differs in case from its name "docs", and the result is
  // built from the share's configured path, not from the spelling in the request.
  EXPECT_EQ(Kestrix_Virtual_Path_To_Absolute_Path(0, "/Docs/a/b.txt", 4096, szAbsPath, nullptr), 0);
  EXPECT_STREQ(szAbsPath, "/volume1/docs/a/b.txt");
  // A link inside one share that leads into another share leaves the share.
  ASSERT_EQ(symlink("/volume1/private", "/volume1/docs/to-private"), 0);
  EXPECT_LT(
      Kestrix_Virtual_Path_To_Absolute_Path(0, "/docs/to-private/x", 4096, szAbsPath, nullptr), 0);
  ASSERT_EQ(symlink("/etc", "/volume1/docs/etc"), 0);
  EXPECT_LT(Kestrix_Virtual_Path_To_Absolute_Path(0, "/docs/etc/passwd", 4096, szAbsPath, nullptr),
            0);

  // Without a readable configuration there are no shares.
  ASSERT_EQ(unlink(sandbox::kSmbConfPath), 0);
  // The list it pointed to has been released above. Starting from null again, the check below
  // shows that a failed call hands out no list.
  ptList = nullptr;
  EXPECT_LT(Get_Samba_Share_List(0x0B000F4F, nullptr, -1, 1, nullptr, &ptList), 0);
  EXPECT_EQ(ptList, nullptr);
  int iPrivilege = 0;
  EXPECT_NE(Kestrix_Get_Share_Privilege("alice", 1, "/volume1/docs/a", &iPrivilege), 0);
  EXPECT_LT(Kestrix_Virtual_Path_To_Absolute_Path(0, "/docs/a", 4096, szAbsPath, nullptr), 0);
  // The variable belongs to the whole process, so without this later tests would run with alice as
  // the session's user.
  unsetenv("REMOTE_USER");
}

// A small file system is filled to the end and a 64 KiB source is copied onto an 8 KiB file there.
// The copy must report the lack of room and leave the old 8 KiB as they were, which rules out
// truncating the target before the room for the new content is certain.
TEST_F(PlatformSandboxTest, CopyOntoAFullFileSystemKeepsTheOldContent) {
  const std::string strDir = "/tmp/small";
  ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", strDir.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
  // A destructor, so that a failed ASSERT further down also takes the mount away. MNT_DETACH works
  // even while a file there is still open, and rmdir has to come second because a mount point in
  // use cannot be removed. The path is written out since a local class cannot use the function's
  // strDir.
  struct Unmount {
    ~Unmount() {
      umount2("/tmp/small", MNT_DETACH);
      rmdir("/tmp/small");
    }
  } oUnmount;
  const std::string strOld(8 * 1024, 'o');
  sandbox::Write_File(strDir + "/target", strOld, 0644);
  struct stat tBefore;
  ASSERT_EQ(stat((strDir + "/target").c_str(), &tBefore), 0);
  FILE *pfFiller = fopen((strDir + "/filler").c_str(), "w");
  ASSERT_NE(pfFiller, nullptr);
  const std::string strBlock(4096, 'f');
  // stdio would hold a block back in its buffer, so each one is flushed at once and the loop ends
  // at the first block the file system has no room for.
  while (fwrite(strBlock.data(), 1, strBlock.size(), pfFiller) == strBlock.size() &&
         fflush(pfFiller) == 0) {
  }
  fclose(pfFiller);
  sandbox::Write_File("/volume1/source", std::string(64 * 1024, 'n'), 0644);

  EXPECT_EQ(Copy_File("/volume1/source", (strDir + "/target").c_str(), nullptr, nullptr), -ENOSPC);
  EXPECT_EQ(sandbox::Read_File(strDir + "/target"), strOld);

  // With room again the copy goes through onto the same inode.
  ASSERT_EQ(unlink((strDir + "/filler").c_str()), 0);
  EXPECT_EQ(Copy_File("/volume1/source", (strDir + "/target").c_str(), nullptr, nullptr),
            COPY_FILE_DONE);
  EXPECT_EQ(sandbox::Read_File(strDir + "/target"), std::string(64 * 1024, 'n'));
  struct stat tAfter;
  ASSERT_EQ(stat((strDir + "/target").c_str(), &tAfter), 0);
  // An equal inode number shows that the content was written into the existing file and that no
  // new file was renamed over it.
  EXPECT_EQ(tAfter.st_ino, tBefore.st_ino);
}

// A file as the writer leaves it after renaming it into place: made in the
// volume's temporary folder, mode 0777, the user's.
void Moved_File(const std::string &strPath) {
  // "/volume1" and "/volume2" have the same length, so the first 8 characters give the volume of
  // either: "/volume2/acl/new.txt" is staged as "/volume2/.@tmp/moving". Staying on one volume
  // matters because rename does not cross file systems. A renamed file keeps its mode and ACL and
  // takes nothing from its new folder, which leaves the work to the fix-up.
  const std::string strTemp = strPath.substr(0, strlen("/volume1")) + "/.@tmp/moving";
  sandbox::Write_File(strTemp, "text", 0777, kAlice.idUser, kAlice.idGroup);
  ASSERT_EQ(rename(strTemp.c_str(), strPath.c_str()), 0) << strPath;
}

// With "inherit acls" a new file gets the access ACL the kernel builds from
// the folder's default ACL for a file created with mode 0777 & create
// mask, as smbd creates it: the default create mask 0744 leaves the named
// entries read-only through the mask.
TEST_F(PlatformSandboxTest, AclModeGivesTheFileItsDirectorysDefaultAcl) {
  const char *kDefault = "u::rwx,u:carol:r-x,g::r-x,g:editors:rwx,m::rwx,o::---";
  Set_Acl("/volume2/acl", ACL_TYPE_DEFAULT, kDefault);
  ASSERT_EQ(mkdir("/volume2/acl/sub", 0777), 0);  // inherits the default ACL
  // With mask 0744 the file counts as created with 0777 & 0744 = 0744. The group digit 4 becomes
  // the mask m::r--, and the default o::--- leaves nothing for others, hence 0740. Carol's r-x and
  // the editors' rwx are both cut to 4. With mask 0777 the mask entry stays rwx, so carol keeps 5
  // and bob, through editors, 7.
  struct Case {
    const char *pszCreateMask;
    const char *pszPath;
    const char *pszAccessAcl;
    mode_t idMode;
    unsigned int idCarol;  // what carol (u:carol) and bob (g:editors) may do
    unsigned int idBob;
  } aCases[] = {
      {"0744", "/volume2/acl/new.txt", "u::rwx,u:carol:r-x,g::r-x,g:editors:rwx,m::r--,o::---",
       0740, 4, 4},
      {"0744", "/volume2/acl/sub/deep.txt", "u::rwx,u:carol:r-x,g::r-x,g:editors:rwx,m::r--,o::---",
       0740, 4, 4},
      {"0777", "/volume2/acl/wide.txt", "u::rwx,u:carol:r-x,g::r-x,g:editors:rwx,m::rwx,o::---",
       0770, 5, 7},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszPath);
    sandbox::Write_Smb_Conf(std::string("[acl]\n  path = /volume2/acl\n  writable = yes\n"
                                        "  inherit acls = yes\n  create mask = ") +
                            tCase.pszCreateMask + "\n");
    Moved_File(tCase.pszPath);
    EXPECT_EQ(Check_Vexil_After_Moving_File(1, kAlice.pszName, tCase.pszPath, ACL_MODE_ACL), 0);
    EXPECT_EQ(Acl_Text(tCase.pszPath, ACL_TYPE_ACCESS), tCase.pszAccessAcl);
    // On a file with a mask entry, the group digit of the mode shows the mask and not the g::
    // entry. That is why 0740 stands beside g::r-x.
    EXPECT_EQ(Mode(tCase.pszPath), tCase.idMode);
    unsigned int idPermission = 0;
    ASSERT_EQ(Kestrix_Get_Effective_Permission(kCarol.pszName, 1, tCase.pszPath, &idPermission), 0);
    EXPECT_EQ(idPermission, tCase.idCarol);
    ASSERT_EQ(Kestrix_Get_Effective_Permission(kBob.pszName, 1, tCase.pszPath, &idPermission), 0);
    EXPECT_EQ(idPermission, tCase.idBob);
  }
  // The kernel gives a file made in the directory with that mode the same
  // ACL.
  ASSERT_EQ(ChCurProc_Uid_and_Gid(1, kAlice.pszName), 0);
  // The umask is cleared so that only the requested mode and the folder's default ACL shape the
  // file. 0744 is what the first case above arrives at, so the two ACL texts must be equal.
  mode_t idOldMask = umask(0);
  int fd = open("/volume2/acl/kernel.txt", O_CREAT | O_WRONLY, 0744);
  umask(idOldMask);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(ChCurProc_To_Root(), 0);
  EXPECT_EQ(Acl_Text("/volume2/acl/kernel.txt", ACL_TYPE_ACCESS),
            Acl_Text("/volume2/acl/new.txt", ACL_TYPE_ACCESS));
}

TEST_F(PlatformSandboxTest, UnixModeAppliesTheSharesCreateMasks) {
  sandbox::Write_Smb_Conf(
      "[docs]\n path = /volume1/docs\n writable = yes\n"
      "[masked]\n path = /volume1/public\n create mask = 0750\n force create mode = 0005\n"
      "[acl]\n path = /volume2/acl\n inherit acls = yes\n create mask = 0660\n");
  // Each file arrives with mode 0777 and must end with the mode its share gives. For the masked
  // share, 0666 | 0100 is 0766, & 0750 leaves 0740, and | 0005 makes 0745. By the same steps the
  // default mask 0744 gives 0744, and 0660 gives 0660 in the share that has "inherit acls" but no
  // default ACL to inherit.
  struct Case {
    const char *pszPath;
    int iAclMode;
    mode_t idMode;
  } aCases[] = {
      {"/volume1/docs/a.txt", ACL_MODE_UNIX, 0744},  // the defaults
      // As Samba: (0666 | the archive bit's 0100) & 0750 | 0005.
      {"/volume1/public/a.txt", ACL_MODE_UNIX, 0745},
      // ACL mode without a default ACL on the directory works as mode 3.
      {"/volume2/acl/a.txt", ACL_MODE_ACL, 0660},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszPath);
    Moved_File(tCase.pszPath);
    EXPECT_EQ(Check_Vexil_After_Moving_File(1, kAlice.pszName, tCase.pszPath, tCase.iAclMode), 0);
    EXPECT_EQ(Mode(tCase.pszPath), tCase.idMode);
  }
  // A folder's default ACL counts without "inherit acls" too, clipped by the
  // share's mode; "inherit permissions" takes the folder's rw bits instead
  // of the masks; "force group" gives the group.
  sandbox::Write_Smb_Conf(
      "[docs]\n path = /volume1/docs\n writable = yes\n inherit permissions = yes\n"
      " create mask = 0600\n force group = editors\n"
      "[acl]\n path = /volume2/acl\n writable = yes\n create mask = 0777\n");
  // The folder's 0770 has the read and write bits 0660, and with the owner's 0100 added the file
  // gets 0760. Had the create mask 0600 been applied, the group would have nothing.
  ASSERT_EQ(chmod("/volume1/docs", 0770), 0);
  Moved_File("/volume1/docs/b.txt");
  EXPECT_EQ(Check_Vexil_After_Moving_File(1, kAlice.pszName, "/volume1/docs/b.txt", ACL_MODE_UNIX),
            0);
  EXPECT_EQ(Mode("/volume1/docs/b.txt"), 0760u);
  struct stat tStat;
  ASSERT_EQ(stat("/volume1/docs/b.txt", &tStat), 0);
  EXPECT_EQ(tStat.st_gid, sandbox::kEditorsGid);
  // The create mask 0777 lets 0766 through, and its group digit 6 becomes the mask: m::rwx turns
  // into m::rw-. Carol's entry still reads rwx but grants her only rw-.
  Set_Acl("/volume2/acl", ACL_TYPE_DEFAULT, "u::rwx,u:carol:rwx,g::r-x,m::rwx,o::---");
  Moved_File("/volume2/acl/b.txt");
  EXPECT_EQ(Check_Vexil_After_Moving_File(1, kAlice.pszName, "/volume2/acl/b.txt", ACL_MODE_UNIX),
            0);
  EXPECT_EQ(Acl_Text("/volume2/acl/b.txt", ACL_TYPE_ACCESS),
            "u::rwx,u:carol:rwx,g::r-x,m::rw-,o::---");

  // Outside every share, and for an unknown mode, nothing changes.
  Moved_File("/volume2/loose.txt");
  EXPECT_LT(Check_Vexil_After_Moving_File(1, kAlice.pszName, "/volume2/loose.txt", ACL_MODE_UNIX),
            0);
  EXPECT_LT(Check_Vexil_After_Moving_File(1, kAlice.pszName, "/volume1/docs/a.txt", 4), 0);
  EXPECT_EQ(Mode("/volume2/loose.txt"), 0777u);
}

// The fix-up runs as root in a folder the user may write to: a link that the
// user puts in place of the file must not carry the change elsewhere.
TEST_F(PlatformSandboxTest, FixUpNeverFollowsALinkInPlaceOfTheFile) {
  Set_Acl("/volume2/acl", ACL_TYPE_DEFAULT, "u::rwx,u:carol:rwx,g::r-x,m::rwx,o::---");
  sandbox::Write_File("/volume1/secret", "root's", 0600);
  ASSERT_EQ(symlink("/volume1/secret", "/volume1/docs/a.txt"), 0);
  ASSERT_EQ(symlink("/volume1/secret", "/volume2/acl/a.txt"), 0);
  // chmod and acl_set_file follow a link given by name, so a fix-up done that way would open
  // root's 0600 file to others. Both modes are tried, one link for each, and afterwards the target
  // must have its old mode and just the three basic ACL entries.
  EXPECT_LT(Check_Vexil_After_Moving_File(1, kAlice.pszName, "/volume1/docs/a.txt", ACL_MODE_UNIX),
            0);
  EXPECT_LT(Check_Vexil_After_Moving_File(1, kAlice.pszName, "/volume2/acl/a.txt", ACL_MODE_ACL),
            0);
  EXPECT_EQ(Mode("/volume1/secret"), 0600u);
  EXPECT_EQ(Acl_Text("/volume1/secret", ACL_TYPE_ACCESS), "u::rw-,g::---,o::---");
}

// The table of examples beside Walk_Beneath, walked for real.
TEST_F(PlatformSandboxTest, WalkBeneathTheShareByExample) {
  sandbox::Write_Smb_Conf(
      "[docs]\n  path = /volume1/docs\n  read only = no\n  veto files = /secret*/\n");
  const std::string strDocs = "/volume1/docs";
  ASSERT_EQ(mkdir((strDocs + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((strDocs + "/secret").c_str(), 0755), 0);
  sandbox::Write_File(strDocs + "/a.txt", "a");
  sandbox::Write_File(strDocs + "/sub/b.txt", "b");
  sandbox::Write_File(strDocs + "/secret.txt", "s");
  sandbox::Write_File(strDocs + "/secret/x", "x");
  ASSERT_EQ(mkfifo((strDocs + "/fifo").c_str(), 0644), 0);
  // Each link stands for one way a path can turn: "sub/up" climbs but stays within the share,
  // "sub/esc" climbs one level too far, "in" and "out" are absolute with targets inside and
  // outside, "loop" names itself and "gone" names nothing.
  const std::pair<const char *, const char *> aLinks[] = {
      {"link.txt", "a.txt"}, {"sub/up", ".."}, {"in", "/volume1/docs/sub"}, {"out", "/etc"},
      {"sub/esc", "../.."},  {"loop", "loop"}, {"gone", "nowhere"}};
  for (const auto &[pszLink, pszTarget] : aLinks) {
    ASSERT_EQ(symlink(pszTarget, (strDocs + "/" + pszLink).c_str()), 0) << pszLink;
  }
  // What a result is: the file a descriptor is open on (by its place in
  // the share), with the leaf's name after it, "link" when a link in the
  // last place was followed, "outside" when the path leads out; or the
  // negated errno.
  const char *const aKnown[] = {"", "a.txt", "sub", "sub/b.txt", "fifo"};
  // Turns a result into one comparable text and closes the descriptor, so each result can be
  // described once. The file is recognised by its inode number among the known places, looked up
  // with lstat so that a link is not taken for its target; a file that is none of them reads "?".
  auto Describe = [&](int iRet, const std::string &strLeaf, bool bLink, bool bOutside) {
    std::string strOut;
    if (iRet < 0) {
      strOut = std::to_string(iRet);
    } else {
      struct stat tOpened;
      EXPECT_EQ(fstat(iRet, &tOpened), 0);
      close(iRet);
      strOut = "?";
      for (const char *pszKnown : aKnown) {
        struct stat tKnown;
        const std::string strPath = strDocs + (*pszKnown != '\0' ? "/" : "") + pszKnown;
        if (lstat(strPath.c_str(), &tKnown) == 0 && tKnown.st_ino == tOpened.st_ino) {
          strOut = *pszKnown != '\0' ? pszKnown : "docs";
        }
      }
      if (!strLeaf.empty()) strOut += ", " + strLeaf;
    }
    if (bLink) strOut += ", link";
    if (bOutside) strOut += ", outside";
    return strOut;
  };
  // The numbers are negated errno values, such as -2 for ENOENT and -13 for EACCES. For
  // "/link.txt", kOpen opens a.txt, kParent stops at the link's own name, and kParentOfTarget
  // follows it to the folder and name of the target. So "/gone" cannot be opened but still yields
  // "docs, nowhere". Vetoed names look missing to kOpen and are refused by the two parent forms.
  struct Case {
    const char *pszPath;  // beneath /volume1/docs
    const char *pszOpen;
    const char *pszParent;
    const char *pszParentOfTarget;
  } aCases[] = {
      {"", "docs", "-21", "-21"},
      {"/a.txt", "a.txt", "docs, a.txt", "docs, a.txt"},
      {"/link.txt", "a.txt, link", "docs, link.txt", "docs, a.txt, link"},
      {"/sub/up/a.txt", "a.txt", "docs, a.txt", "docs, a.txt"},
      {"/in/b.txt", "sub/b.txt", "sub, b.txt", "sub, b.txt"},
      {"/out/passwd", "-13, outside", "-13, outside", "-13, outside"},
      {"/sub/esc/x", "-13, outside", "-13, outside", "-13, outside"},
      {"/a.txt/x", "-20", "-20", "-20"},
      {"/loop", "-40, link", "docs, loop", "-40, link"},
      {"/gone", "-2, link", "docs, gone", "docs, nowhere, link"},
      {"/fifo", "-22", "docs, fifo", "docs, fifo"},
      {"/secret.txt", "-2", "-13", "-13"},
      {"/secret/x", "-2", "-13", "-13"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszPath);
    const std::string strPath = strDocs + tCase.pszPath;
    const struct {
      TEXT_EDITOR::Walk_End eEnd;
      const char *pszExpected;
    } aEnds[] = {{TEXT_EDITOR::Walk_End::kOpen, tCase.pszOpen},
                 {TEXT_EDITOR::Walk_End::kParent, tCase.pszParent},
                 {TEXT_EDITOR::Walk_End::kParentOfTarget, tCase.pszParentOfTarget}};
    for (const auto &tEnd : aEnds) {
      // Fresh for each walk, so a leaf name or flag left from the walk before cannot pass for a
      // result of this one.
      std::string strLeaf;
      bool bOutside = false;
      bool bLink = false;
      const int iRet = TEXT_EDITOR::Walk_Beneath(strPath.c_str(), tEnd.eEnd, O_RDONLY, &strLeaf,
                                                 &bOutside, &bLink);
      EXPECT_EQ(Describe(iRet, strLeaf, bLink, bOutside), tEnd.pszExpected)
          << "end " << static_cast<int>(tEnd.eEnd);
    }
  }
  // With O_PATH the named pipe's own descriptor is the result.
  EXPECT_EQ(Describe(TEXT_EDITOR::Walk_Beneath((strDocs + "/fifo").c_str(),
                                               TEXT_EDITOR::Walk_End::kOpen, O_PATH, nullptr),
                     "", false, false),
            "fifo");
  // This path lies in no configured share, so the walk has no folder to start from: it is refused
  // like a path that leads out, with the same flag set.
  bool bOutside = false;
  EXPECT_EQ(TEXT_EDITOR::Walk_Beneath("/volume1/other/a.txt", TEXT_EDITOR::Walk_End::kOpen, 0,
                                      nullptr, &bOutside),
            -EACCES);
  EXPECT_TRUE(bOutside);

  // A share whose path is itself a link: an absolute link inside it may
  // name a place by the share's path or by the folder's real one.
  ASSERT_EQ(symlink("docs", "/volume1/alias"), 0);
  // Now alias is the only share, and /volume1/docs is known just as the folder behind it. A link
  // to /volume1/docs/sub therefore stays inside only if the walk compares it with the real folder
  // as well as with the configured path. All three paths must end at the same sub/b.txt.
  sandbox::Write_Smb_Conf("[alias]\n  path = /volume1/alias\n");
  ASSERT_EQ(symlink("/volume1/alias/sub", (strDocs + "/by-share-path").c_str()), 0);
  ASSERT_EQ(symlink("/volume1/docs/sub", (strDocs + "/by-real-path").c_str()), 0);
  for (const char *pszPath : {"/volume1/alias/by-share-path/b.txt",
                              "/volume1/alias/by-real-path/b.txt", "/volume1/alias/in/b.txt"}) {
    SCOPED_TRACE(pszPath);
    EXPECT_EQ(Describe(TEXT_EDITOR::Walk_Beneath(pszPath, TEXT_EDITOR::Walk_End::kOpen, O_RDONLY,
                                                 nullptr),
                       "", false, false),
              "sub/b.txt");
  }
  unlink("/volume1/alias");
}

}  // namespace

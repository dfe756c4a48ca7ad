// act=save end to end: the real program, run as the test users inside the
// sandbox, with the fault-injection library where the file system cannot be
// made to fail on its own.
#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/sandbox.h"

#ifndef FAULT_SHIM
#error "FAULT_SHIM must name the fault-injection library"
#endif

namespace {

using sandbox::Encode;
using sandbox::Error;
using sandbox::kHeader;
using sandbox::kSuccess;
using sandbox::Reply;
using sandbox::Request;
using Params = std::vector<std::pair<std::string, std::string>>;

// One call of the fault-injection library.
struct Fault {
  std::string strCall;
  std::string strPath;
  int iErrno = 0;
  const char *pszMatch = "prefix";
  // When set, the call is not made: the program is killed with this signal.
  int iSignal = 0;
  // When set, the fault is armed only after this call about a path that
  // begins with strAfterPath.
  std::string strAfterCall = "";
  std::string strAfterPath = "";
};

std::string Preload_List() { return sandbox::Preload_List(FAULT_SHIM); }

Reply Save(const Params &vParams, const char *pszUser = "alice",
           const std::optional<Fault> &tFault = std::nullopt) {
  Request oRequest;
  oRequest.strUser = pszUser;
  oRequest.strBody = "act=save";
  for (const auto &[strName, strValue] : vParams) {
    oRequest.strBody += "&" + strName + "=" + sandbox::Url_Encode(strValue);
  }
  if (tFault) {
    oRequest.strPreload = Preload_List();
    oRequest.mapExtraEnv = {{"FAULT_CALL", tFault->strCall},
                            {"FAULT_PATH", tFault->strPath},
                            {"FAULT_ERRNO", std::to_string(tFault->iErrno)},
                            {"FAULT_MATCH", tFault->pszMatch}};
    if (tFault->iSignal != 0)
      oRequest.mapExtraEnv["FAULT_SIGNAL"] = std::to_string(tFault->iSignal);
    if (!tFault->strAfterCall.empty()) {
      oRequest.mapExtraEnv["FAULT_AFTER_CALL"] = tFault->strAfterCall;
      oRequest.mapExtraEnv["FAULT_AFTER_PATH"] = tFault->strAfterPath;
    }
  }
  Reply oReply = sandbox::Run_Cgi(oRequest);
  if (tFault && tFault->iSignal != 0 && oReply.iExitStatus != 0) return oReply;
  EXPECT_EQ(oReply.iExitStatus, 0) << oReply.strStderr;
  EXPECT_EQ(oReply.strHeader, kHeader);
  return oReply;
}

// The parameters of a save of strUtf8 to the virtual path, plus vExtra.
Params Save_Params(const std::string &strVirtual, const std::string &strUtf8,
                   const std::string &strEncoding = "UTF-8", const Params &vExtra = {}) {
  Params vParams = {
      {"file_path", strVirtual}, {"encoding", strEncoding}, {"content", sandbox::Base64(strUtf8)}};
  vParams.insert(vParams.end(), vExtra.begin(), vExtra.end());
  return vParams;
}

const Params kForce = {{"force_save", "1"}};
const Params kForceKeep = {{"force_save", "1"}, {"keep_permission", "1"}};
const Params kDetails = {{"details", "1"}};

struct stat Lstat(const std::string &strPath) {
  struct stat tStat;
  memset(&tStat, 0, sizeof tStat);
  EXPECT_EQ(lstat(strPath.c_str(), &tStat), 0) << strPath << ": " << strerror(errno);
  return tStat;
}

using sandbox::Temp_Files;

// The ACL of a file or directory as text, "" when it has none of that type.
std::string Acl_Text(const std::string &strPath, acl_type_t idType) {
  acl_t ptAcl = acl_get_file(strPath.c_str(), idType);
  if (ptAcl == nullptr) return "";
  char *pszText = acl_to_any_text(ptAcl, nullptr, ',', 0);
  std::string strText = pszText == nullptr ? "" : pszText;
  acl_free(pszText);
  acl_free(ptAcl);
  return strText;
}

void Set_Acl(const std::string &strPath, acl_type_t idType, const char *pszText) {
  acl_t ptAcl = acl_from_text(pszText);
  ASSERT_NE(ptAcl, nullptr) << pszText;
  EXPECT_EQ(acl_set_file(strPath.c_str(), idType, ptAcl), 0) << strPath << ": " << strerror(errno);
  acl_free(ptAcl);
}

std::string Smb_Conf_With(const std::string &strShare, const std::string &strLines) {
  std::string strConf = sandbox::Default_Smb_Conf();
  std::string strHead = "[" + strShare + "]\n";
  size_t idx = strConf.find(strHead);
  EXPECT_NE(idx, std::string::npos);
  strConf.insert(idx + strHead.size(), strLines);
  return strConf;
}

// A small tmpfs mounted over /volume2 for the life of the object, with the
// volume's .@tmp folder and the [acl] share folder, so that volume 2 can be
// filled up.
class Small_Volume2 {
 public:
  explicit Small_Volume2(const char *pszSize) {
    std::string strOptions = std::string("size=") + pszSize + ",mode=0755";
    bMounted = mount("tmpfs", "/volume2", "tmpfs", 0, strOptions.c_str()) == 0;
    EXPECT_TRUE(bMounted) << strerror(errno);
    EXPECT_EQ(mkdir("/volume2/.@tmp", 01777), 0);
    EXPECT_EQ(chmod("/volume2/.@tmp", 01777), 0);
    EXPECT_EQ(mkdir("/volume2/acl", 0777), 0);
    EXPECT_EQ(chmod("/volume2/acl", 0777), 0);
  }
  ~Small_Volume2() {
    if (bMounted) {
      EXPECT_EQ(umount2("/volume2", MNT_DETACH), 0) << strerror(errno);
    }
  }
  Small_Volume2(const Small_Volume2 &) = delete;
  Small_Volume2 &operator=(const Small_Volume2 &) = delete;

  // Fills the volume with a root-owned file until cbLeave bytes are free.
  static void Fill(size_t cbLeave) {
    FILE *pfFiller = fopen("/volume2/filler", "w");
    ASSERT_NE(pfFiller, nullptr);
    std::string strBlock(4096, 'f');
    while (fwrite(strBlock.data(), 1, strBlock.size(), pfFiller) == strBlock.size() &&
           fflush(pfFiller) == 0) {
    }
    fclose(pfFiller);
    struct stat tStat = Lstat("/volume2/filler");
    ASSERT_GT(static_cast<size_t>(tStat.st_size), cbLeave);
    ASSERT_EQ(truncate("/volume2/filler", tStat.st_size - static_cast<off_t>(cbLeave)), 0);
  }

  static unsigned long long Free_Bytes() {
    struct statvfs tStat;
    EXPECT_EQ(statvfs("/volume2", &tStat), 0);
    return static_cast<unsigned long long>(tStat.f_bavail) * tStat.f_frsize;
  }

 private:
  bool bMounted = false;
};

// An ext4 file system, made in an image file, mounted over pszDir for the
// life of the object: tmpfs keeps no security.* attributes. The folder is
// made mode 0777, and for /volume2 its .@tmp and the [acl] share folder.
class Ext4_Mount {
 public:
  explicit Ext4_Mount(const std::string &strDir) : strImage("/tmp/ext4" + std::to_string(++nMade)) {
    std::string strCommand = "truncate -s 16M " + strImage + " && mkfs.ext4 -q -F " + strImage +
                             " >/dev/null 2>&1 && mount -o loop " + strImage + " " + strDir;
    bMounted = system(strCommand.c_str()) == 0;
    EXPECT_TRUE(bMounted) << strCommand;
    strMounted = strDir;
    EXPECT_EQ(chmod(strDir.c_str(), 0777), 0);
    if (strDir == "/volume2") {
      EXPECT_EQ(mkdir("/volume2/.@tmp", 01777), 0);
      EXPECT_EQ(chmod("/volume2/.@tmp", 01777), 0);
      EXPECT_EQ(mkdir("/volume2/acl", 0777), 0);
      EXPECT_EQ(chmod("/volume2/acl", 0777), 0);
    }
  }
  ~Ext4_Mount() {
    if (bMounted) {
      EXPECT_EQ(umount2(strMounted.c_str(), MNT_DETACH), 0) << strerror(errno);
    }
    unlink(strImage.c_str());
  }
  Ext4_Mount(const Ext4_Mount &) = delete;
  Ext4_Mount &operator=(const Ext4_Mount &) = delete;

 private:
  static inline int nMade = 0;
  std::string strImage;
  std::string strMounted;
  bool bMounted = false;
};

// Every extended attribute of a file but the ACL's, by name.
std::map<std::string, std::string> Attributes(const std::string &strPath) {
  std::map<std::string, std::string> mapAttributes;
  char szNames[8192];
  ssize_t cbNames = llistxattr(strPath.c_str(), szNames, sizeof szNames);
  EXPECT_GE(cbNames, 0) << strPath << ": " << strerror(errno);
  for (ssize_t idx = 0; idx < cbNames; idx += static_cast<ssize_t>(strlen(szNames + idx)) + 1) {
    std::string strName = szNames + idx;
    if (strName.rfind("system.", 0) == 0) continue;
    char szValue[8192];
    ssize_t cbValue = lgetxattr(strPath.c_str(), strName.c_str(), szValue, sizeof szValue);
    EXPECT_GE(cbValue, 0) << strName;
    mapAttributes[strName] =
        std::string(szValue, static_cast<size_t>(std::max<ssize_t>(cbValue, 0)));
  }
  return mapAttributes;
}

void Set_Attribute(const std::string &strPath, const std::string &strName,
                   const std::string &strValue) {
  EXPECT_EQ(lsetxattr(strPath.c_str(), strName.c_str(), strValue.data(), strValue.size(), 0), 0)
      << strPath << " " << strName << ": " << strerror(errno);
}

// What a NAS's clients store with a file: Samba's DOS attributes and
// Windows ACL, and the Finder's data, each with NUL bytes in it.
const std::map<std::string, std::string> kNasAttributes = {
    {"user.DOSATTRIB", std::string("0x20\0\0\4\0\4\0\0\0\21\0\0\0", 16)},
    {"user.com.apple.FinderInfo",
     std::string("TEXTttxt\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32)},
    {"security.NTACL", std::string("\4\0\4\0\0\0\2\0\4\0\2\0\0\0\1\1\0\0\0\0\0\5\22\0\0\0", 26)},
};

// A file capability (revision 2, effective): CAP_NET_BIND_SERVICE.
const std::string kFileCapability("\1\0\0\2\0\4\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);

// Text of about cb bytes that differs from every other call's.
std::string Text_Of_Size(size_t cb, char cSeed = 'a') {
  std::string strText;
  strText.reserve(cb);
  for (size_t i = 0; strText.size() < cb; ++i) {
    strText += static_cast<char>('a' + (cSeed - 'a' + i) % 26);
    if (i % 64 == 63) strText += '\n';
  }
  strText.resize(cb);
  return strText;
}

// Equal bytes; on a difference, the sizes and the first differing offset
// rather than both texts.
testing::AssertionResult Same_Bytes(const std::string &strActual, const std::string &strExpected) {
  if (strActual == strExpected) return testing::AssertionSuccess();
  size_t idx = 0;
  while (idx < strActual.size() && idx < strExpected.size() && strActual[idx] == strExpected[idx]) {
    ++idx;
  }
  return testing::AssertionFailure() << strActual.size() << " bytes where " << strExpected.size()
                                     << " were expected, first difference at offset " << idx;
}

class SaveTest : public testing::Test {
 protected:
  void SetUp() override { sandbox::Reset(); }
};

TEST_F(SaveTest, NewFileGoesThroughItsVolumesTmpAndGetsTheSharesPermissions) {
  // [acl] inherits ACLs: the new file carries the share folder's default ACL.
  Set_Acl("/volume2/acl", ACL_TYPE_DEFAULT, "u::rwx,u:bob:rw-,g::r-x,m::rwx,o::---");
  EXPECT_EQ(Save(Save_Params("/acl/new.txt", "on volume 2")).strBody, kSuccess);
  const std::string strNew = "/volume2/acl/new.txt";
  EXPECT_EQ(sandbox::Read_File(strNew), "on volume 2");
  struct stat tStat = Lstat(strNew);
  EXPECT_TRUE(S_ISREG(tStat.st_mode));
  EXPECT_EQ(tStat.st_uid, sandbox::kAlice.idUser);
  EXPECT_EQ(tStat.st_gid, sandbox::kAlice.idGroup);
  // As smbd makes it: created 0777 & create mask (0744), so the mask is r--.
  EXPECT_EQ(Acl_Text(strNew, ACL_TYPE_ACCESS),
            "user::rwx,user:bob:rw-,group::r-x,mask::r--,other::---");
  EXPECT_NE(Acl_Text(strNew, ACL_TYPE_ACCESS).find("user:bob:rw-"), std::string::npos);
  EXPECT_EQ(Temp_Files(), "");

  // Elsewhere the share's create mask and forced mode decide the mode.
  sandbox::Write_Smb_Conf(
      Smb_Conf_With("docs", "  create mask = 0640\n  force create mode = 0004\n"));
  EXPECT_EQ(Save(Save_Params("/docs/new.txt", "on volume 1")).strBody, kSuccess);
  tStat = Lstat("/volume1/docs/new.txt");
  EXPECT_EQ(tStat.st_mode & 07777, 0644u);
  EXPECT_EQ(tStat.st_uid, sandbox::kAlice.idUser);
  EXPECT_EQ(sandbox::Read_File("/volume1/docs/new.txt"), "on volume 1");
  EXPECT_EQ(Temp_Files(), "");

  // keep_permission plays no part for a new file.
  EXPECT_EQ(Save(Save_Params("/docs/kept.txt", "new", "UTF-8", {{"keep_permission", "1"}})).strBody,
            kSuccess);
  EXPECT_EQ(Lstat("/volume1/docs/kept.txt").st_mode & 07777, 0644u);
  EXPECT_EQ(Temp_Files(), "");
}

TEST_F(SaveTest, KeepPermissionOneRewritesInPlaceAnyOtherValueMakesANewFile) {
  const std::string strPath = "/volume1/docs/shared.txt";
  struct Case {
    const char *pszKeep;  // null: parameter absent
    bool bInPlace;
  } aCases[] = {{"1", true}, {nullptr, false}, {"0", false}, {"2", false}, {"-1", false}};
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszKeep == nullptr ? "(absent)" : tCase.pszKeep);
    sandbox::Reset();
    // Bob's file, writable by alice through the group "editors", with an
    // extra ACL entry for carol; the old content is longer than the new.
    sandbox::Write_File(strPath, "the old content, longer than the new one", 0664,
                        sandbox::kBob.idUser, sandbox::kEditorsGid);
    Set_Acl(strPath, ACL_TYPE_ACCESS, "u::rw-,u:carol:r--,g::rw-,m::rw-,o::r--");
    const std::string strOldAcl = Acl_Text(strPath, ACL_TYPE_ACCESS);
    struct stat tBefore = Lstat(strPath);

    Params vExtra = kForce;
    if (tCase.pszKeep != nullptr) vExtra.push_back({"keep_permission", tCase.pszKeep});
    EXPECT_EQ(Save(Save_Params("/docs/shared.txt", "new text", "UTF-8", vExtra)).strBody, kSuccess);
    EXPECT_EQ(sandbox::Read_File(strPath), "new text");
    struct stat tAfter = Lstat(strPath);
    if (tCase.bInPlace) {
      EXPECT_EQ(tAfter.st_ino, tBefore.st_ino);
      EXPECT_EQ(tAfter.st_uid, sandbox::kBob.idUser);
      EXPECT_EQ(tAfter.st_gid, sandbox::kEditorsGid);
      EXPECT_EQ(tAfter.st_mode, tBefore.st_mode);
      EXPECT_EQ(Acl_Text(strPath, ACL_TYPE_ACCESS), strOldAcl);
    } else {
      // A new file that keeps what the old one had.
      EXPECT_NE(tAfter.st_ino, tBefore.st_ino);
      EXPECT_EQ(tAfter.st_uid, sandbox::kBob.idUser);
      EXPECT_EQ(tAfter.st_gid, sandbox::kEditorsGid);
      EXPECT_EQ(tAfter.st_mode, tBefore.st_mode);
      EXPECT_EQ(Acl_Text(strPath, ACL_TYPE_ACCESS), strOldAcl);
    }
    EXPECT_EQ(Temp_Files(), "");
  }
}

TEST_F(SaveTest, EmptyContentEmptiesTheFileEitherWay) {
  for (const Params &vExtra : {kForce, kForceKeep}) {
    sandbox::Write_File("/volume1/docs/a.txt", "something", 0666, sandbox::kAlice.idUser,
                        sandbox::kAlice.idGroup);
    EXPECT_EQ(Save(Save_Params("/docs/a.txt", "", "UTF-8", vExtra)).strBody, kSuccess);
    EXPECT_EQ(Lstat("/volume1/docs/a.txt").st_size, 0);
  }
  EXPECT_EQ(Save(Save_Params("/docs/b.txt", "")).strBody, kSuccess);
  EXPECT_TRUE(S_ISREG(Lstat("/volume1/docs/b.txt").st_mode));
  EXPECT_EQ(Lstat("/volume1/docs/b.txt").st_size, 0);
  EXPECT_EQ(Temp_Files(), "");
}

// A replacing save flushes its folder as the user where the user may read
// it, else as root: a folder the user may write to but not read is saved
// into all the same, and a flush that fails fails the save either way.
TEST_F(SaveTest, ReplacingSaveFlushesTheFolderAsTheUserOrAsRoot) {
  for (mode_t modeDir : {mode_t{0755}, mode_t{0330}}) {
    SCOPED_TRACE(modeDir);
    sandbox::Reset();
    const std::string strDir = "/volume1/docs/box";
    ASSERT_EQ(mkdir(strDir.c_str(), modeDir), 0);
    ASSERT_EQ(chown(strDir.c_str(), sandbox::kAlice.idUser, sandbox::kAlice.idGroup), 0);
    ASSERT_EQ(chmod(strDir.c_str(), modeDir), 0);
    sandbox::Write_File(strDir + "/a.txt", "old text", 0644, sandbox::kAlice.idUser,
                        sandbox::kAlice.idGroup);
    EXPECT_EQ(Save(Save_Params("/docs/box/a.txt", "new text", "UTF-8", kForce)).strBody, kSuccess);
    EXPECT_EQ(sandbox::Read_File(strDir + "/a.txt"), "new text");
    EXPECT_EQ(Save(Save_Params("/docs/box/a.txt", "newer", "UTF-8", kForce), "alice",
                   Fault{"fsync", strDir, EIO})
                  .strBody,
              Error(5034, "-161"));
    EXPECT_EQ(Temp_Files(), "");
  }
}

// Saves into [outside], whose folder the rename from .@uploads cannot reach:
// over alice's f.txt of mode MODE (a new inode, the mode kept), then once more
// with the rename beside it failed, then a new file of the share's mode
// NEW_MODE. Each is made beside its target, and no temporary file stays.
void Expect_Saves_Made_Beside_The_Target(mode_t mode, mode_t modeNew) {
  const std::string strPath = std::string(sandbox::kOutsideDir) + "/f.txt";
  sandbox::Write_File(strPath, "old text", mode, sandbox::kAlice.idUser, sandbox::kAlice.idGroup);
  const struct stat tBefore = Lstat(strPath);
  EXPECT_EQ(Save(Save_Params("/outside/f.txt", "new text", "UTF-8", kForce)).strBody, kSuccess);
  EXPECT_EQ(sandbox::Read_File(strPath), "new text");
  const struct stat tAfter = Lstat(strPath);
  EXPECT_NE(tAfter.st_ino, tBefore.st_ino);
  EXPECT_EQ(tAfter.st_mode & 07777, mode);
  EXPECT_EQ(sandbox::List_Dir(sandbox::kOutsideDir), "f.txt");
  EXPECT_EQ(Temp_Files(), "");

  // Failing the rename beside the target shows where the temporary file
  // was made, and it is gone afterwards.
  EXPECT_EQ(Save(Save_Params("/outside/f.txt", "newer", "UTF-8", kForce), "alice",
                 Fault{"rename", "/tmp/outside/.text_editor.", EIO})
                .strBody,
            Error(5034, "-5"));
  EXPECT_EQ(sandbox::Read_File(strPath), "new text");
  EXPECT_EQ(sandbox::List_Dir(sandbox::kOutsideDir), "f.txt");
  EXPECT_EQ(Temp_Files(), "");

  const std::string strNew = std::string(sandbox::kOutsideDir) + "/new.txt";
  EXPECT_EQ(Save(Save_Params("/outside/new.txt", "brand new")).strBody, kSuccess);
  EXPECT_EQ(sandbox::Read_File(strNew), "brand new");
  EXPECT_EQ(Lstat(strNew).st_mode & 07777, modeNew);
  EXPECT_EQ(Temp_Files(), "");
}

TEST_F(SaveTest, TargetOnAnotherFileSystemIsReplacedFromATemporaryFileBesideIt) {
  // The share's rules would give [outside]'s new files mode 0600.
  sandbox::Write_Smb_Conf(Smb_Conf_With("outside", "  create mask = 0600\n"));
  Expect_Saves_Made_Beside_The_Target(0666, 0600);
}

// A share folder on volume 1's file system but reached through a mount of
// its own: the rename from .@uploads cannot cross the mounts, and the save
// starts again beside the target, leaving nothing in .@uploads.
TEST_F(SaveTest, TargetOnAnotherMountOfTheVolumeIsReplacedFromBesideIt) {
  ASSERT_EQ(mkdir("/volume1/bound", 0777), 0);
  ASSERT_EQ(chmod("/volume1/bound", 0777), 0);
  ASSERT_EQ(mount("/volume1/bound", sandbox::kOutsideDir, nullptr, MS_BIND, nullptr), 0)
      << strerror(errno);
  struct Unmount {
    ~Unmount() { umount2(sandbox::kOutsideDir, MNT_DETACH); }
  } oUnmount;
  Expect_Saves_Made_Beside_The_Target(0640, 0744);
}

// A save into a share on another file system than the volumes, failed by a
// full file system or by the fault library, or killed at one of its calls:
// the target is never torn or left empty, and no temporary file is left,
// but one beside the target after a kill, the user's alone until it has
// what the file it replaces had.
TEST_F(SaveTest, FailedOrKilledSaveOnAnotherFileSystemLeavesNoTornOrEmptyTarget) {
  const std::string strDir = sandbox::kOutsideDir;
  const std::string strPath = strDir + "/f.txt";
  // Longer than the new text, so that a cut-off copy shows.
  const std::string strOld = Text_Of_Size(96 * 1024, 'o');
  const std::string strNew = Text_Of_Size(64 * 1024, 'n');
  // The mode of the file a save replaces; its temporary file has it only
  // once its text is whole and flushed, just before the rename.
  constexpr mode_t kOldMode = 0666;
  struct Case {
    const char *pszWhat;
    bool bExisting;
    bool bFull;  // on a full file system of its own
    Fault tFault;
    bool bKill;  // the program is killed at the call instead
    std::string strExpected;
    // For a kill: the mode of the temporary file it leaves beside the
    // target, or 0 for a call that the save does not make (pwrite and
    // ftruncate are the calls of a copy onto the target, which would tear
    // it).
    mode_t idLeftMode = 0;
  } aCases[] = {
      {"new file, full file system", false, true, {}, false, Error(5034, "-161")},
      {"existing file, full file system", true, true, {}, false, Error(5034, "-161")},
      {"new file, no room",
       false,
       false,
       {"fallocate", strDir + "/", ENOSPC},
       false,
       Error(5034, "-161")},
      {"new file, quota exhausted",
       false,
       false,
       {"fallocate", strDir + "/", EDQUOT},
       false,
       Error(5034, "-161")},
      {"existing file, failing write",
       true,
       false,
       {"write", strDir + "/", EIO},
       false,
       Error(5034, "-161")},
      {"new file, killed at the reservation",
       false,
       false,
       {"fallocate", strDir + "/", 0},
       true,
       "",
       0600},
      {"new file, killed at a write", false, false, {"write", strDir + "/", 0}, true, "", 0600},
      {"new file, killed at the rename", false, false, {"rename", strDir + "/", 0}, true, "", 0600},
      {"existing file, killed at the reservation",
       true,
       false,
       {"fallocate", strDir + "/", 0},
       true,
       "",
       0600},
      {"existing file, killed at a write", true, false, {"write", strDir + "/", 0}, true, "", 0600},
      {"existing file, killed at a positioned write",
       true,
       false,
       {"pwrite", strDir + "/", 0},
       true,
       ""},
      {"existing file, killed at the cut", true, false, {"ftruncate", strDir + "/", 0}, true, ""},
      {"existing file, killed at the flush",
       true,
       false,
       {"fsync", strDir + "/", 0},
       true,
       "",
       0600},
      {"existing file, killed at the rename",
       true,
       false,
       {"rename", strDir + "/", 0},
       true,
       "",
       kOldMode},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    struct Unmount {
      bool bMounted = false;
      ~Unmount() {
        if (bMounted) umount2(sandbox::kOutsideDir, MNT_DETACH);
      }
    } oUnmount;
    if (tCase.bFull) {
      ASSERT_EQ(mount("tmpfs", sandbox::kOutsideDir, "tmpfs", 0, "size=256k,mode=0777"), 0)
          << strerror(errno);
      oUnmount.bMounted = true;
    }
    if (tCase.bExisting) {
      sandbox::Write_File(strPath, strOld, kOldMode, sandbox::kAlice.idUser,
                          sandbox::kAlice.idGroup);
    }
    if (tCase.bFull) {
      FILE *pfFiller = fopen((strDir + "/filler").c_str(), "w");
      ASSERT_NE(pfFiller, nullptr);
      std::string strBlock(4096, 'f');
      while (fwrite(strBlock.data(), 1, strBlock.size(), pfFiller) == strBlock.size() &&
             fflush(pfFiller) == 0) {
      }
      fclose(pfFiller);
    }

    Request oRequest;
    oRequest.strBody = "act=save";
    for (const auto &[strName, strValue] : Save_Params("/outside/f.txt", strNew, "UTF-8", kForce)) {
      oRequest.strBody += "&" + strName + "=" + sandbox::Url_Encode(strValue);
    }
    if (!tCase.tFault.strCall.empty()) {
      oRequest.strPreload = Preload_List();
      oRequest.mapExtraEnv = {{"FAULT_CALL", tCase.tFault.strCall},
                              {"FAULT_PATH", tCase.tFault.strPath},
                              {"FAULT_ERRNO", std::to_string(tCase.tFault.iErrno)}};
      if (tCase.bKill) oRequest.mapExtraEnv["FAULT_SIGNAL"] = std::to_string(SIGKILL);
    }
    Reply oReply = sandbox::Run_Cgi(oRequest);
    if (!tCase.bKill) {
      EXPECT_EQ(oReply.strBody, tCase.strExpected);
    } else if (tCase.idLeftMode != 0) {
      EXPECT_EQ(oReply.iExitStatus, 128 + SIGKILL) << "the kill did not land: " << oReply.strBody;
    }

    // The target: the old text or, for a new file, nothing, or the whole
    // new text where the kill came too late to matter.
    if (sandbox::Exists(strPath)) {
      const std::string strNow = sandbox::Read_File(strPath);
      EXPECT_TRUE(strNow == strNew || (tCase.bExisting && strNow == strOld))
          << Same_Bytes(strNow, tCase.bExisting ? strOld : strNew).message();
      if (!tCase.bKill) {
        EXPECT_TRUE(tCase.bExisting && strNow == strOld);
      }
    } else {
      EXPECT_FALSE(tCase.bExisting) << "the target is gone";
    }
    // Temporary files: only after a kill, only beside the target, one, and
    // the user's.
    std::string strLeft;
    int nTemp = 0;
    std::string strList = sandbox::List_Dir(strDir);
    for (size_t idx = 0; idx < strList.size();) {
      size_t idxEnd = std::min(strList.find(' ', idx), strList.size());
      std::string strName = strList.substr(idx, idxEnd - idx);
      idx = idxEnd + 1;
      if (strName == "f.txt" || strName == "filler") continue;
      if (tCase.bKill && strName.size() == 19 && strName.rfind(".text_editor.", 0) == 0) {
        ++nTemp;
        struct stat tTemp = Lstat(strDir + "/" + strName);
        EXPECT_EQ(tTemp.st_uid, sandbox::kAlice.idUser) << strName;
        EXPECT_EQ(tTemp.st_mode & 07777, tCase.idLeftMode) << strName;
        continue;
      }
      strLeft += strName + " ";
    }
    EXPECT_EQ(strLeft, "");
    if (tCase.idLeftMode != 0) {
      EXPECT_EQ(nTemp, 1);
    }
    EXPECT_EQ(Temp_Files(), "");
  }
}

TEST_F(SaveTest, FolderTheUserMayNotAddFilesToIsWrittenInPlace) {
  const std::string strPath = std::string(sandbox::kOutsideDir) + "/f.txt";
  sandbox::Write_File(strPath, "the old content, longer than the new\n", 0666, sandbox::kBob.idUser,
                      sandbox::kBob.idGroup);
  ASSERT_EQ(chmod(sandbox::kOutsideDir, 0555), 0);
  struct stat tBefore = Lstat(strPath);
  EXPECT_EQ(Save(Save_Params("/outside/f.txt", "new text\n", "UTF-8", kForce)).strBody, kSuccess);
  EXPECT_EQ(sandbox::Read_File(strPath), "new text\n");
  struct stat tAfter = Lstat(strPath);
  EXPECT_EQ(tAfter.st_ino, tBefore.st_ino);
  EXPECT_EQ(tAfter.st_uid, sandbox::kBob.idUser);
  EXPECT_EQ(tAfter.st_mode, tBefore.st_mode);
  // A new file cannot be made there, and is not.
  EXPECT_EQ(Save(Save_Params("/outside/new.txt", "new")).strBody, Error(5025));
  EXPECT_EQ(sandbox::List_Dir(sandbox::kOutsideDir), "f.txt");
  EXPECT_EQ(Temp_Files(), "");

  // A sticky folder: bob's file cannot be replaced by alice's, only
  // rewritten, and no temporary file stays beside it.
  ASSERT_EQ(chmod(sandbox::kOutsideDir, 01777), 0);
  tBefore = Lstat(strPath);
  EXPECT_EQ(Save(Save_Params("/outside/f.txt", "newer\n", "UTF-8", kForce)).strBody, kSuccess);
  EXPECT_EQ(sandbox::Read_File(strPath), "newer\n");
  EXPECT_EQ(Lstat(strPath).st_ino, tBefore.st_ino);
  EXPECT_EQ(sandbox::List_Dir(sandbox::kOutsideDir), "f.txt");
}

TEST_F(SaveTest, ReplacedFileKeepsItsOwnerModeAclAndAttributes) {
  struct Road {
    const char *pszWhat;
    const char *pszMount;
    const char *pszVirtual;
    const char *pszPath;
  } aRoads[] = {
      {"rename", "/volume2", "/acl/f.txt", "/volume2/acl/f.txt"},
      {"another file system", sandbox::kOutsideDir, "/outside/f.txt", "/tmp/outside/f.txt"},
  };
  struct Case {
    const char *pszWhat;
    mode_t idMode;
    uid_t idUser;
    gid_t idGroup;
    const char *pszAcl;  // null: none beyond the mode
    std::map<std::string, std::string> mapAttributes;
    mode_t idExpectedMode;
  } aCases[] = {
      {"alice's private notes",
       0600,
       sandbox::kAlice.idUser,
       sandbox::kAlice.idGroup,
       nullptr,
       {},
       0600},
      {"bob's file, written through the group",
       0664,
       sandbox::kBob.idUser,
       sandbox::kEditorsGid,
       nullptr,
       {},
       0664},
      {"bob's file in a group alice is not in",
       0646,
       sandbox::kBob.idUser,
       sandbox::kBob.idGroup,
       nullptr,
       {},
       0646},
      {"an access ACL",
       0640,
       sandbox::kAlice.idUser,
       sandbox::kAlice.idGroup,
       "u::rw-,u:carol:r--,g::---,m::r--,o::---",
       {},
       0640},
      {"Samba's and the Finder's attributes", 0644, sandbox::kAlice.idUser, sandbox::kAlice.idGroup,
       nullptr, kNasAttributes, 0644},
      // Never another user's setuid file made of alice's text.
      {"bob's setuid file", 04766, sandbox::kBob.idUser, sandbox::kBob.idGroup, nullptr, {}, 0766},
      // Nor a setuid or setgid program of alice's own: a write would clear
      // the bits too.
      {"alice's setuid and setgid file",
       06755,
       sandbox::kAlice.idUser,
       sandbox::kAlice.idGroup,
       nullptr,
       {},
       0755},
  };
  for (const Road &tRoad : aRoads) {
    SCOPED_TRACE(tRoad.pszWhat);
    for (const Case &tCase : aCases) {
      SCOPED_TRACE(tCase.pszWhat);
      sandbox::Reset();
      Ext4_Mount oMount(tRoad.pszMount);
      sandbox::Write_File(tRoad.pszPath, "old text", 0600, tCase.idUser, tCase.idGroup);
      ASSERT_EQ(chmod(tRoad.pszPath, tCase.idMode), 0);
      if (tCase.pszAcl != nullptr) Set_Acl(tRoad.pszPath, ACL_TYPE_ACCESS, tCase.pszAcl);
      for (const auto &[strName, strValue] : tCase.mapAttributes) {
        Set_Attribute(tRoad.pszPath, strName, strValue);
      }
      // Not for another file: attributes of the trusted namespace, file
      // capabilities, security labels.
      Set_Attribute(tRoad.pszPath, "trusted.kept", "no");
      Set_Attribute(tRoad.pszPath, "security.capability", kFileCapability);
      Set_Attribute(tRoad.pszPath, "security.selinux", "system_u:object_r:shadow_t:s0");
      const std::string strAcl = Acl_Text(tRoad.pszPath, ACL_TYPE_ACCESS);

      Reply oReply = Save(Save_Params(tRoad.pszVirtual, "new text", "UTF-8", kForce));
      EXPECT_EQ(oReply.strBody, kSuccess);
      EXPECT_EQ(oReply.strStderr, "");
      EXPECT_EQ(sandbox::Read_File(tRoad.pszPath), "new text");
      struct stat tAfter = Lstat(tRoad.pszPath);
      EXPECT_EQ(tAfter.st_uid, tCase.idUser);
      EXPECT_EQ(tAfter.st_gid, tCase.idGroup);
      EXPECT_EQ(tAfter.st_mode & 07777, tCase.idExpectedMode);
      EXPECT_EQ(Acl_Text(tRoad.pszPath, ACL_TYPE_ACCESS), strAcl);
      EXPECT_EQ(Attributes(tRoad.pszPath), tCase.mapAttributes);
      EXPECT_EQ(Temp_Files(), "");
    }
  }
}

// A save of bob's file by alice: the file that takes the name is bob's
// already, so that nobody ever finds alice's file there (she could change
// its mode, which then stays). The program is killed at any change of
// ownership made under the target's name. Where alice may not replace bob's
// file (a sticky folder) or not add one beside it, the save is refused as a
// rename from the volume's .@tmp is, and leaves no temporary file behind.
TEST_F(SaveTest, AnotherUsersFileIsHisBeforeItTakesTheName) {
  struct Case {
    const char *pszWhat;
    mode_t idFolderMode;
    std::string strExpected;
    const char *pszText;  // what the target holds afterwards
  } aCases[] = {
      {"a folder alice may write to", 0777, kSuccess, "new text"},
      {"a sticky folder", 01777, Error(5034, "-1"), "old text"},
      {"a folder alice may not add files to", 0555, Error(5025), "old text"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    const std::string strPath = "/volume1/docs/bobs.txt";
    ASSERT_EQ(chmod("/volume1/docs", tCase.idFolderMode), 0);
    sandbox::Write_File(strPath, "old text", 0664, sandbox::kBob.idUser, sandbox::kEditorsGid);
    Fault tKill{"fchown", strPath, 0, "exact"};
    tKill.iSignal = SIGKILL;
    Reply oReply = Save(Save_Params("/docs/bobs.txt", "new text", "UTF-8", kForce), "alice", tKill);
    EXPECT_EQ(oReply.iExitStatus, 0) << "killed at a change of owner under the target's name";
    EXPECT_EQ(oReply.strBody, tCase.strExpected);
    EXPECT_EQ(sandbox::Read_File(strPath), tCase.pszText);
    struct stat tAfter = Lstat(strPath);
    EXPECT_EQ(tAfter.st_uid, sandbox::kBob.idUser);
    EXPECT_EQ(tAfter.st_gid, sandbox::kEditorsGid);
    EXPECT_EQ(tAfter.st_mode & 07777, 0664u);
    EXPECT_EQ(sandbox::List_Dir("/volume1/docs"), "bobs.txt");
    EXPECT_EQ(Temp_Files(), "");
  }
}

// A save killed before its temporary file is whole and flushed leaves that
// file the saving user's alone (0600), in .@tmp and beside another user's
// file alike: the replaced file's mode and owner come just before the
// rename, so a leftover never lets others read the new text.
TEST_F(SaveTest, KilledSaveLeavesItsTextToTheUserAlone) {
  struct Case {
    const char *pszWhat;
    const char *pszFile;
    uid_t idOwner;
    gid_t idGroup;
    const char *pszTempFolder;
    const char *pszTempPrefix;
  } aCases[] = {
      {"alice's own file, through .@tmp", "/volume1/docs/mine.txt", sandbox::kAlice.idUser,
       sandbox::kAlice.idGroup, "/volume1/.@tmp", "text_editor."},
      {"bob's file, from beside it", "/volume1/docs/bobs.txt", sandbox::kBob.idUser,
       sandbox::kEditorsGid, "/volume1/docs", ".text_editor."},
  };
  for (const Case &tCase : aCases) {
    for (const char *pszCall : {"write", "fsync"}) {
      SCOPED_TRACE(std::string(tCase.pszWhat) + ", killed at its " + pszCall);
      sandbox::Reset();
      sandbox::Write_File(tCase.pszFile, "old text", 0664, tCase.idOwner, tCase.idGroup);
      Fault tKill{pszCall, std::string(tCase.pszTempFolder) + "/" + tCase.pszTempPrefix, 0};
      tKill.iSignal = SIGKILL;
      const std::string strVirtual = std::string("/docs/") + strrchr(tCase.pszFile, '/');
      Reply oReply = Save(Save_Params(strVirtual, "private text", "UTF-8", kForce), "alice", tKill);
      EXPECT_EQ(oReply.iExitStatus, 128 + SIGKILL);
      EXPECT_EQ(sandbox::Read_File(tCase.pszFile), "old text");
      int nLeft = 0;
      std::string strList = sandbox::List_Dir(tCase.pszTempFolder);
      for (size_t iStart = 0; iStart < strList.size();) {
        size_t iEnd = strList.find(' ', iStart);
        if (iEnd == std::string::npos) iEnd = strList.size();
        const std::string strName = strList.substr(iStart, iEnd - iStart);
        iStart = iEnd + 1;
        if (strName.rfind(tCase.pszTempPrefix, 0) != 0) continue;
        ++nLeft;
        struct stat tLeft = Lstat(std::string(tCase.pszTempFolder) + "/" + strName);
        EXPECT_EQ(tLeft.st_mode & 07777, 0600u) << strName;
        EXPECT_EQ(tLeft.st_uid, sandbox::kAlice.idUser) << strName;
      }
      EXPECT_EQ(nLeft, 1);
    }
  }
}

// A switch back to the user after a step as root that fails leaves the
// process root: the save stops there, answers -161 and does nothing more
// (never a rename or a write as root), on each road that has such a step.
TEST_F(SaveTest, FailedSwitchBackToTheUserFailsClosed) {
  const std::string strAlice = std::to_string(sandbox::kAlice.idUser);
  struct Case {
    const char *pszWhat;
    const char *pszVirtual;
    const char *pszFile;
    bool bExisting;
    Fault tFault;
    const char *pszText;  // what the target holds afterwards
  } aCases[] = {
      // The replaced file's root part, before the rename: nothing is renamed.
      {"after the replaced file's root part",
       "/docs/old.txt",
       "/volume1/docs/old.txt",
       true,
       {"seteuid", strAlice, EPERM, "exact", 0, "fchmod", "/volume1/.@tmp/text_editor."},
       "old text"},
      // A new file's permissions, after the rename: the text is in place.
      {"after a new file's permissions",
       "/docs/new.txt",
       "/volume1/docs/new.txt",
       false,
       {"seteuid", strAlice, EPERM, "exact", 0, "fchmod", "/volume1/docs/new.txt"},
       "new text"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    if (tCase.bExisting) {
      sandbox::Write_File(tCase.pszFile, "old text", 0664, sandbox::kAlice.idUser,
                          sandbox::kAlice.idGroup);
    }
    Reply oReply =
        Save(Save_Params(tCase.pszVirtual, "new text", "UTF-8", kForce), "alice", tCase.tFault);
    EXPECT_EQ(oReply.strBody, Error(5034, "-161"));
    EXPECT_NE(oReply.strStderr.find("back to the user's identity"), std::string::npos)
        << oReply.strStderr;
    EXPECT_EQ(sandbox::Read_File(tCase.pszFile), tCase.pszText);
    EXPECT_EQ(Lstat(tCase.pszFile).st_uid, sandbox::kAlice.idUser);
    EXPECT_EQ(Temp_Files(), "");
    EXPECT_EQ(sandbox::List_Dir("/volume1/docs"), std::string(strrchr(tCase.pszFile, '/') + 1));
  }
  // The same saves without the fault succeed.
  sandbox::Reset();
  sandbox::Write_File("/volume1/docs/old.txt", "old text", 0664, sandbox::kAlice.idUser,
                      sandbox::kAlice.idGroup);
  EXPECT_EQ(Save(Save_Params("/docs/old.txt", "new text", "UTF-8", kForce)).strBody, kSuccess);
  EXPECT_EQ(Save(Save_Params("/docs/new.txt", "new text", "UTF-8", kForce)).strBody, kSuccess);
}

// A request ended by its time limit in the middle of a save (here a CGI,
// whose limit TEXT_EDITOR_REQUEST_SECONDS sets; a responder's worker ends
// at its own the same way) removes the save's temporary file, on either
// road and whoever owns the file by then, and leaves the target as it was.
TEST_F(SaveTest, SaveEndedByTheTimeLimitRemovesItsTemporaryFile) {
  struct Case {
    const char *pszWhat;
    const char *pszFile;
    uid_t idOwner;
    gid_t idGroup;
    mode_t idFolderMode;
    const char *pszCall;  // the call that takes longer than the limit
    const char *pszTemp;  // the temporary file's path, up to its letters
  } aCases[] = {
      {"a new file, at its flush", "/volume1/docs/new.txt", 0, 0, 0777, "fsync",
       "/volume1/.@tmp/text_editor."},
      {"alice's file, at its write", "/volume1/docs/mine.txt", sandbox::kAlice.idUser,
       sandbox::kAlice.idGroup, 0777, "write", "/volume1/.@tmp/text_editor."},
      {"bob's file, beside it, at its flush", "/volume1/docs/bobs.txt", sandbox::kBob.idUser,
       sandbox::kEditorsGid, 0777, "fsync", "/volume1/docs/.text_editor."},
      // By then the file is bob's, in a folder where only he (or root) may
      // remove it.
      {"bob's file in a sticky folder, once it is his", "/volume1/docs/bobs.txt",
       sandbox::kBob.idUser, sandbox::kEditorsGid, 01777, "close", "/volume1/docs/.text_editor."},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    ASSERT_EQ(chmod("/volume1/docs", tCase.idFolderMode), 0);
    const bool bExisting = tCase.idOwner != 0;
    if (bExisting) {
      sandbox::Write_File(tCase.pszFile, "old text", 0664, tCase.idOwner, tCase.idGroup);
    }
    Request oRequest;
    oRequest.strBody = "act=save";
    for (const auto &[strName, strValue] : Save_Params(
             std::string("/docs") + strrchr(tCase.pszFile, '/'), "new text", "UTF-8", kForce)) {
      oRequest.strBody += "&" + strName + "=" + sandbox::Url_Encode(strValue);
    }
    oRequest.strPreload = Preload_List();
    oRequest.mapExtraEnv = {{"TEXT_EDITOR_REQUEST_SECONDS", "1"},
                            {"FAULT_CALL", tCase.pszCall},
                            {"FAULT_PATH", tCase.pszTemp},
                            {"FAULT_DELAY_MS", "4000"}};
    const auto tStart = std::chrono::steady_clock::now();
    Reply oReply = sandbox::Run_Cgi(oRequest);
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    EXPECT_EQ(oReply.iExitStatus, 0) << oReply.strStderr;
    EXPECT_LT(dSeconds, 3.5) << "the time limit did not end the request";
    EXPECT_EQ(oReply.strBody, "");
    if (bExisting) {
      EXPECT_EQ(sandbox::Read_File(tCase.pszFile), "old text");
    }
    EXPECT_EQ(sandbox::List_Dir("/volume1/docs"), bExisting ? strrchr(tCase.pszFile, '/') + 1 : "");
    EXPECT_EQ(Temp_Files(), "");
  }
}

TEST_F(SaveTest, NewFileTakesTheSharesRulesOnEitherRoad) {
  Ext4_Mount oVolume2("/volume2");
  Ext4_Mount oOutside(sandbox::kOutsideDir);
  sandbox::Write_Smb_Conf(Smb_Conf_With("outside", "  create mask = 0640\n"));
  Set_Acl("/volume2/acl", ACL_TYPE_DEFAULT, "u::rwx,u:bob:rw-,g::r-x,m::rwx,o::---");
  EXPECT_EQ(Save(Save_Params("/acl/new.txt", "new")).strBody, kSuccess);
  EXPECT_EQ(Acl_Text("/volume2/acl/new.txt", ACL_TYPE_ACCESS),
            "user::rwx,user:bob:rw-,group::r-x,mask::r--,other::---");
  EXPECT_EQ(Lstat("/volume2/acl/new.txt").st_uid, sandbox::kAlice.idUser);
  EXPECT_EQ(Save(Save_Params("/outside/new.txt", "new")).strBody, kSuccess);
  struct stat tStat = Lstat("/tmp/outside/new.txt");
  EXPECT_EQ(tStat.st_mode & 07777, 0640u);
  EXPECT_EQ(tStat.st_uid, sandbox::kAlice.idUser);
  EXPECT_EQ(Attributes("/tmp/outside/new.txt"), (std::map<std::string, std::string>{}));
  EXPECT_EQ(Temp_Files(), "");
}

TEST_F(SaveTest, AttributeThatCannotBeKeptIsNamedOnceAndTheSaveGoesOn) {
  Ext4_Mount oMount("/volume2");
  const std::string strPath = "/volume2/acl/f.txt";
  sandbox::Write_File(strPath, "old text", 0640, sandbox::kAlice.idUser, sandbox::kAlice.idGroup);
  Set_Attribute(strPath, "user.DOSATTRIB", kNasAttributes.at("user.DOSATTRIB"));
  Reply oReply = Save(Save_Params("/acl/f.txt", "new text", "UTF-8", kForce), "alice",
                      Fault{"fsetxattr", "/volume2/.@tmp/text_editor.", ENOSPC});
  EXPECT_EQ(oReply.strBody, kSuccess);
  EXPECT_EQ(sandbox::Read_File(strPath), "new text");
  EXPECT_EQ(Lstat(strPath).st_mode & 07777, 0640u);
  EXPECT_EQ(oReply.strStderr, "txt_editor.cgi: /volume2/acl/f.txt: saved without user.DOSATTRIB (" +
                                  std::string(strerror(ENOSPC)) + ")\n");
  EXPECT_EQ(Temp_Files(), "");
}

TEST_F(SaveTest, ExistingTargetNeedsForceAndTheWritersChecksFollow) {
  sandbox::Write_File("/volume1/docs/a.txt", "docs old", 0666);
  sandbox::Write_File("/volume1/public/a.txt", "public old", 0666);
  sandbox::Write_File("/volume1/docs/bobs.txt", "bob's", 0644, sandbox::kBob.idUser,
                      sandbox::kBob.idGroup);
  struct Case {
    const char *pszUser;
    const char *pszVirtual;
    Params vExtra;
    std::string strExpected;
  } aCases[] = {
      {"alice", "/docs/a.txt", {}, Error(5008, "exists")},
      {"alice", "/docs/a.txt", {{"force_save", "0"}}, Error(5008, "exists")},
      {"alice", "/docs/a.txt", {{"force_save", "no"}}, Error(5008, "exists")},
      {"alice", "/docs/a.txt", {{"keep_permission", "1"}}, Error(5008, "exists")},
      // The existence check comes before the writer's privilege check.
      {"alice", "/public/a.txt", {}, Error(5008, "exists")},
      {"alice", "/public/a.txt", kForce, Error(5025)},
      {"alice", "/public/a.txt", kForceKeep, Error(5025)},
      {"alice", "/public/new.txt", {}, Error(5025)},
      {"bob", "/private/new.txt", {}, Error(5025)},
      {"bob", "/locked/new.txt", {}, Error(5025)},
      // A file the user may not write.
      {"alice", "/docs/bobs.txt", kForce, Error(5025)},
      {"alice", "/docs/bobs.txt", kForceKeep, Error(5025)},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(std::string(tCase.pszUser) + " " + tCase.pszVirtual);
    EXPECT_EQ(
        Save(Save_Params(tCase.pszVirtual, "new", "UTF-8", tCase.vExtra), tCase.pszUser).strBody,
        tCase.strExpected);
  }
  EXPECT_EQ(sandbox::Read_File("/volume1/docs/a.txt"), "docs old");
  EXPECT_EQ(sandbox::Read_File("/volume1/public/a.txt"), "public old");
  EXPECT_EQ(sandbox::Read_File("/volume1/docs/bobs.txt"), "bob's");
  EXPECT_EQ(sandbox::List_Dir("/volume1/public"), "a.txt");
  EXPECT_EQ(sandbox::List_Dir("/volume1/private"), "");
  EXPECT_EQ(sandbox::List_Dir("/volume1/locked"), "");
  EXPECT_EQ(Temp_Files(), "");

  // Any non-zero force_save counts.
  EXPECT_EQ(Save(Save_Params("/docs/a.txt", "forced", "UTF-8", {{"force_save", "2"}})).strBody,
            kSuccess);
  EXPECT_EQ(sandbox::Read_File("/volume1/docs/a.txt"), "forced");
}

TEST_F(SaveTest, SymbolicLinkAndDirectoryTargets) {
  struct Case {
    const char *pszWhat;
    bool bLink;
    Params vExtra;
    std::string strExpected;
  } aCases[] = {
      {"link, in place", true, kForceKeep, Error(5025)},
      {"link, temporary file", true, kForce, kSuccess},
      {"directory, in place", false, kForceKeep, Error(5025)},
      {"directory, temporary file", false, kForce, Error(5034, "-21")},
  };
  const std::string strTarget = "/volume1/docs/target";
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    sandbox::Write_File("/volume1/docs/real.txt", "real", 0666);
    if (tCase.bLink) {
      ASSERT_EQ(symlink("real.txt", strTarget.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(strTarget.c_str(), 0777), 0);
    }
    EXPECT_EQ(Save(Save_Params("/docs/target", "new", "UTF-8", tCase.vExtra)).strBody,
              tCase.strExpected);
    struct stat tStat = Lstat(strTarget);
    if (tCase.strExpected == kSuccess) {
      // The link itself is replaced; what it pointed to stays.
      EXPECT_TRUE(S_ISREG(tStat.st_mode));
      EXPECT_EQ(sandbox::Read_File(strTarget), "new");
    } else if (tCase.bLink) {
      EXPECT_TRUE(S_ISLNK(tStat.st_mode));
    } else {
      EXPECT_TRUE(S_ISDIR(tStat.st_mode));
      EXPECT_EQ(sandbox::List_Dir(strTarget), "");
    }
    EXPECT_EQ(sandbox::Read_File("/volume1/docs/real.txt"), "real");
    EXPECT_EQ(Temp_Files(), "");
  }
}

TEST_F(SaveTest, ContentIsConvertedIntoTheRequestedEncoding) {
  const std::string strOld = "old content";
  struct Case {
    const char *pszWhat;
    std::string strEncoding;
    bool bExisting;          // the target exists (and force_save is sent)
    std::string strContent;  // the content parameter as sent
    std::string strExpected;
    std::optional<std::string> strBytes;  // the file afterwards; nullopt: as before
    Params vExtra = {};                   // further parameters
  } aCases[] = {
      {"UTF-8", "UTF-8", false, sandbox::Base64("h\xC3\xA9 \xE2\x82\xAC"), kSuccess,
       std::string("h\xC3\xA9 \xE2\x82\xAC")},
      {"UTF-16 is big-endian without byte-order mark", "UTF-16", false,
       sandbox::Base64("h\xC3\xA9\xE2\x82\xAC"), kSuccess, std::string("\0h\0\xE9\x20\xAC", 6)},
      {"UTF-16LE", "UTF-16LE", false, sandbox::Base64("h\xC3\xA9\xE2\x82\xAC"), kSuccess,
       std::string("h\0\xE9\0\xAC\x20", 6)},
      {"Shift_JIS", "Shift_JIS", false, sandbox::Base64("\xE6\x97\xA5\xE6\x9C\xAC"), kSuccess,
       std::string("\x93\xFA\x96\x7B")},
      {"windows-1251", "windows-1251", false, sandbox::Base64("\xD0\x96\xD1\x91"), kSuccess,
       std::string("\xC6\xB8")},
      {"character the encoding lacks", "ISO-8859-1", false,
       sandbox::Base64("a\xE2\x82\xAC"
                       "b"),
       Error(5041), std::nullopt},
      {"character the encoding lacks, forced", "ISO-8859-1", true,
       sandbox::Base64("a\xC3\xA9\xE2\x82\xAC"
                       "b"),
       kSuccess,
       std::string("a\xE9"
                   "b")},
      // No detection on save, which would find UTF-8 here: "auto" and ""
      // are names for iconv, and the libiconv built here knows neither (it
      // has no locale charset to take "" for).
      {"auto", "auto", true, sandbox::Base64("plain"), Error(3202), std::nullopt},
      {"empty encoding", "", true, sandbox::Base64("plain"), Error(3202), std::nullopt},
      {"empty encoding, new file", "", false, sandbox::Base64("plain"), Error(3202), std::nullopt},
      {"unknown encoding", "NO-SUCH-CHARSET", true, sandbox::Base64("plain"), Error(3202),
       std::nullopt},
      // Four bytes per character and a byte-order mark: more than four bytes
      // per input byte.
      {"UTF-32 with its byte-order mark", "UTF-32", true, sandbox::Base64("plain"), kSuccess,
       std::string("\0\0\xFE\xFF\0\0\0p\0\0\0l\0\0\0a\0\0\0i\0\0\0n", 24)},
      // Stateful encodings end in their initial state.
      {"UTF-7", "UTF-7", false, sandbox::Base64("caf\xC3\xA9"), kSuccess, std::string("caf+AOk-")},
      {"ISO-2022-JP ending in a kanji", "ISO-2022-JP", false,
       sandbox::Base64("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), kSuccess,
       std::string("\x1B$BF|K\\8l\x1B(B")},
      {"ISO-2022-KR", "ISO-2022-KR", false, sandbox::Base64("\xED\x95\x9C\xEA\xB5\xAD"), kSuccess,
       std::string("\x1B$)C\x0EGQ19\x0F")},
      {"content length not a multiple of four", "UTF-8", true, "aGk", Error(5302, "content"),
       std::nullopt},
      {"content of one character", "UTF-8", true, "a", Error(5302, "content"), std::nullopt},
      {"empty content", "UTF-8", true, "", kSuccess, std::string()},
      // details=1 names the first character that does not fit, where it
      // is: lines end at CR LF, CR and LF, columns count characters.
      {"details: the character the encoding lacks", "ISO-8859-1", false,
       sandbox::Base64("a\xE2\x82\xAC"
                       "b\xE2\x82\xAC"),
       "{ \"success\": false, \"error_code\": 5041, \"char\": \"\xE2\x82\xAC\", \"line\": 1, "
       "\"column\": 2 }\n",
       std::nullopt, kDetails},
      {"details: after each kind of line end", "ISO-8859-1", true,
       sandbox::Base64("ab\r\ncd\ref\n\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"), kSuccess,
       std::string("ab\r\ncd\ref\n\xE9\xE9"), kDetails},
      {"details: after each kind of line end, not forced", "ISO-8859-1", false,
       sandbox::Base64("ab\r\ncd\ref\n\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"),
       "{ \"success\": false, \"error_code\": 5041, \"char\": \"\xF0\x9F\x98\x80\", \"line\": 4, "
       "\"column\": 3 }\n",
       std::nullopt, kDetails},
      {"details: Shift_JIS", "Shift_JIS", false,
       sandbox::Base64("\xE6\x97\xA5\xE6\x9C\xAC\n\n\xE2\x80\x93"),
       "{ \"success\": false, \"error_code\": 5041, \"char\": \"\xE2\x80\x93\", \"line\": 3, "
       "\"column\": 1 }\n",
       std::nullopt, kDetails},
      {"details: bytes that are not UTF-8", "ISO-8859-1", false,
       sandbox::Base64("ok\n\xC3\xA9\xFF"),
       "{ \"success\": false, \"error_code\": 5041, \"char\": \"\xEF\xBF\xBD\", \"line\": 2, "
       "\"column\": 2 }\n",
       std::nullopt, kDetails},
      {"details: a text that fits", "ISO-8859-1", false, sandbox::Base64("caf\xC3\xA9"), kSuccess,
       std::string("caf\xE9"), kDetails},
      {"details: another failure keeps its reply", "NO-SUCH-CHARSET", false,
       sandbox::Base64("plain"), Error(3202), std::nullopt, kDetails},
  };
  const std::string strPath = "/volume1/docs/text.txt";
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    if (tCase.bExisting) sandbox::Write_File(strPath, strOld, 0666);
    Params vParams = {{"file_path", "/docs/text.txt"},
                      {"encoding", tCase.strEncoding},
                      {"content", tCase.strContent}};
    if (tCase.bExisting) vParams.push_back({"force_save", "1"});
    vParams.insert(vParams.end(), tCase.vExtra.begin(), tCase.vExtra.end());
    EXPECT_EQ(Save(vParams).strBody, tCase.strExpected);
    if (tCase.strBytes) {
      EXPECT_EQ(sandbox::Read_File(strPath), *tCase.strBytes);
    } else if (tCase.bExisting) {
      EXPECT_EQ(sandbox::Read_File(strPath), strOld);
    } else {
      EXPECT_FALSE(sandbox::Exists(strPath));
    }
    EXPECT_EQ(Temp_Files(), "");
  }
}

TEST_F(SaveTest, FullVolumeWhileTheTemporaryFileIsWrittenKeepsTheOldFile) {
  Small_Volume2 oVolume("512k");
  const std::string strPath = "/volume2/acl/full.txt";
  sandbox::Write_File(strPath, "the old content", 0666, sandbox::kAlice.idUser,
                      sandbox::kAlice.idGroup);
  struct stat tBefore = Lstat(strPath);
  Small_Volume2::Fill(64 * 1024);
  const unsigned long long cbFree = Small_Volume2::Free_Bytes();
  EXPECT_EQ(Save(Save_Params("/acl/full.txt", Text_Of_Size(256 * 1024), "UTF-8", kForce)).strBody,
            Error(5034, "-161"));
  EXPECT_EQ(sandbox::Read_File(strPath), "the old content");
  EXPECT_EQ(Lstat(strPath).st_ino, tBefore.st_ino);
  EXPECT_EQ(Temp_Files(), "");
  // The half-written temporary file's blocks are free again.
  EXPECT_EQ(Small_Volume2::Free_Bytes(), cbFree);
  // What fits is still saved.
  EXPECT_EQ(Save(Save_Params("/acl/full.txt", Text_Of_Size(16 * 1024), "UTF-8", kForce)).strBody,
            kSuccess);
  EXPECT_TRUE(Same_Bytes(sandbox::Read_File(strPath), Text_Of_Size(16 * 1024)));
}

TEST_F(SaveTest, CrossDeviceCopyOntoAFullFileSystemKeepsTheOldFile) {
  // A small file system of its own for [outside].
  ASSERT_EQ(mount("tmpfs", sandbox::kOutsideDir, "tmpfs", 0, "size=256k,mode=0777"), 0)
      << strerror(errno);
  struct Unmount {
    ~Unmount() { umount2(sandbox::kOutsideDir, MNT_DETACH); }
  } oUnmount;
  const std::string strPath = std::string(sandbox::kOutsideDir) + "/far.txt";
  const std::string strOld = Text_Of_Size(8 * 1024, 'o');
  sandbox::Write_File(strPath, strOld, 0666, sandbox::kAlice.idUser, sandbox::kAlice.idGroup);
  const std::string strFiller = std::string(sandbox::kOutsideDir) + "/filler";
  FILE *pfFiller = fopen(strFiller.c_str(), "w");
  ASSERT_NE(pfFiller, nullptr);
  std::string strBlock(4096, 'f');
  while (fwrite(strBlock.data(), 1, strBlock.size(), pfFiller) == strBlock.size() &&
         fflush(pfFiller) == 0) {
  }
  fclose(pfFiller);

  Reply oReply = Save(Save_Params("/outside/far.txt", Text_Of_Size(64 * 1024), "UTF-8", kForce));
  EXPECT_NE(oReply.strBody, kSuccess);
  EXPECT_TRUE(Same_Bytes(sandbox::Read_File(strPath), strOld)) << oReply.strBody;
  EXPECT_EQ(Temp_Files(), "");
}

TEST_F(SaveTest, InPlaceWriteOnAFullVolumeReservesBeforeItOverwrites) {
  Small_Volume2 oVolume("512k");
  const std::string strPath = "/volume2/acl/full.txt";
  const std::string strOld = Text_Of_Size(32 * 1024, 'o');
  sandbox::Write_File(strPath, strOld, 0666, sandbox::kAlice.idUser, sandbox::kAlice.idGroup);
  struct stat tBefore = Lstat(strPath);
  Small_Volume2::Fill(0);

  // More than the old file's blocks: refused before anything is touched.
  EXPECT_EQ(
      Save(Save_Params("/acl/full.txt", Text_Of_Size(128 * 1024), "UTF-8", kForceKeep)).strBody,
      Error(5034, "-161"));
  EXPECT_TRUE(Same_Bytes(sandbox::Read_File(strPath), strOld));

  // Within the old file's blocks: written, and the rest of the old content
  // is cut off.
  const std::string strNew = Text_Of_Size(20 * 1024, 'n');
  EXPECT_EQ(Save(Save_Params("/acl/full.txt", strNew, "UTF-8", kForceKeep)).strBody, kSuccess);
  EXPECT_TRUE(Same_Bytes(sandbox::Read_File(strPath), strNew));
  EXPECT_EQ(Lstat(strPath).st_ino, tBefore.st_ino);
  EXPECT_EQ(Temp_Files(), "");
}

TEST_F(SaveTest, FailingCallsLeaveTheOldFileWholeAndNoTemporaryFile) {
  const char kTmp1[] = "/volume1/.@tmp/text_editor.";
  const char kTmp2[] = "/volume2/.@tmp/text_editor.";
  struct Case {
    const char *pszWhat;
    const char *pszVirtual;
    const char *pszPath;
    Params vExtra;
    Fault tFault;
    std::string strExpected;
  } aCases[] = {
      {"temporary file not made",
       "/docs/f.txt",
       "/volume1/docs/f.txt",
       kForce,
       {"openat", kTmp1, EACCES},
       Error(5034, "-161")},
      {"temporary file write",
       "/docs/f.txt",
       "/volume1/docs/f.txt",
       kForce,
       {"write", kTmp1, ENOSPC},
       Error(5034, "-161")},
      {"temporary file flush to disk",
       "/docs/f.txt",
       "/volume1/docs/f.txt",
       kForce,
       {"fsync", kTmp1, EIO},
       Error(5034, "-161")},
      {"temporary file close",
       "/docs/f.txt",
       "/volume1/docs/f.txt",
       kForce,
       {"close", kTmp1, EIO},
       Error(5034, "-161")},
      {"target not opened for a copy",
       "/outside/f.txt",
       "/tmp/outside/f.txt",
       kForce,
       {"openat", "/tmp/outside/f.txt", EIO, "exact"},
       Error(5034, "-5")},
      // On volume 2, through volume 2's .@tmp.
      {"rename",
       "/acl/f.txt",
       "/volume2/acl/f.txt",
       kForce,
       {"rename", kTmp2, EIO},
       Error(5034, "-5")},
      {"rename, quota exhausted",
       "/acl/f.txt",
       "/volume2/acl/f.txt",
       kForce,
       {"rename", kTmp2, EDQUOT},
       Error(5045)},
      {"rename refused",
       "/acl/f.txt",
       "/volume2/acl/f.txt",
       kForce,
       {"rename", kTmp2, EACCES},
       Error(5025)},
      {"in place, no room",
       "/docs/f.txt",
       "/volume1/docs/f.txt",
       kForceKeep,
       {"fallocate", "/volume1/docs/f.txt", ENOSPC, "exact"},
       Error(5034, "-161")},
      {"in place, quota exhausted",
       "/docs/f.txt",
       "/volume1/docs/f.txt",
       kForceKeep,
       {"fallocate", "/volume1/docs/f.txt", EDQUOT, "exact"},
       Error(5034, "-161")},
      {"in place, write",
       "/docs/f.txt",
       "/volume1/docs/f.txt",
       kForceKeep,
       {"write", "/volume1/docs/f.txt", EIO, "exact"},
       Error(5034, "-161")},
      {"in place, open",
       "/docs/f.txt",
       "/volume1/docs/f.txt",
       kForceKeep,
       {"openat", "/volume1/docs/f.txt", EIO, "exact"},
       Error(5034, "-161")},
  };
  const std::string strOld = "the old content\n";
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    sandbox::Write_File(tCase.pszPath, strOld, 0666, sandbox::kAlice.idUser,
                        sandbox::kAlice.idGroup);
    struct stat tBefore = Lstat(tCase.pszPath);
    EXPECT_EQ(Save(Save_Params(tCase.pszVirtual, "new content", "UTF-8", tCase.vExtra), "alice",
                   tCase.tFault)
                  .strBody,
              tCase.strExpected);
    EXPECT_EQ(sandbox::Read_File(tCase.pszPath), strOld);
    struct stat tAfter = Lstat(tCase.pszPath);
    EXPECT_EQ(tAfter.st_ino, tBefore.st_ino);
    EXPECT_EQ(tAfter.st_mode, tBefore.st_mode);
    EXPECT_EQ(Temp_Files(), "");
  }
}

// A save with details=1 whose write fails says why after the reply's own
// members; the same save without details=1 gets the reply it always had.
TEST_F(SaveTest, FailedWriteWithDetailsSaysWhy) {
  const char kTmp2[] = "/volume2/.@tmp/text_editor.";
  struct Case {
    const char *pszWhat;
    const char *pszVirtual;
    const char *pszPath;
    std::optional<Fault> tFault;
    std::string strPlain;
    std::string strDetails;
  } aCases[] = {
      {"quota exhausted at the rename", "/acl/f.txt", "/volume2/acl/f.txt",
       Fault{"rename", kTmp2, EDQUOT}, Error(5045),
       "{ \"success\": false, \"error_code\": 5045, \"reason\": \"quota\", \"step\": \"rename\" "
       "}\n"},
      {"rename refused", "/acl/f.txt", "/volume2/acl/f.txt", Fault{"rename", kTmp2, EACCES},
       Error(5025),
       "{ \"success\": false, \"error_code\": 5025, \"reason\": \"permission denied\", "
       "\"step\": \"rename\" }\n"},
      {"i/o error at the rename", "/acl/f.txt", "/volume2/acl/f.txt", Fault{"rename", kTmp2, EIO},
       Error(5034, "-5"),
       "{ \"success\": false, \"error_code\": 5034, \"error_msg\": \"-5\", \"reason\": \"i/o "
       "error\", \"step\": \"rename\" }\n"},
      {"a read-only share", "/public/f.txt", "/volume1/public/f.txt", std::nullopt, Error(5025),
       "{ \"success\": false, \"error_code\": 5025, \"reason\": \"permission denied\", "
       "\"step\": \"check\" }\n"},
      // The program's own -161 keeps the errno behind it.
      {"a full volume while writing", "/acl/f.txt", "/volume2/acl/f.txt",
       Fault{"write", kTmp2, ENOSPC}, Error(5034, "-161"),
       "{ \"success\": false, \"error_code\": 5034, \"error_msg\": \"-161\", \"reason\": "
       "\"no space\", \"step\": \"write\" }\n"},
      {"an i/o error at the flush", "/acl/f.txt", "/volume2/acl/f.txt", Fault{"fsync", kTmp2, EIO},
       Error(5034, "-161"),
       "{ \"success\": false, \"error_code\": 5034, \"error_msg\": \"-161\", \"reason\": "
       "\"i/o error\", \"step\": \"flush\" }\n"},
      {"a read-only file system", "/acl/f.txt", "/volume2/acl/f.txt", Fault{"openat", kTmp2, EROFS},
       Error(5034, "-161"),
       "{ \"success\": false, \"error_code\": 5034, \"error_msg\": \"-161\", \"reason\": "
       "\"read-only file system\", \"step\": \"create\" }\n"},
  };
  const std::string strOld = "the old content\n";
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    sandbox::Write_File(tCase.pszPath, strOld, 0666, sandbox::kAlice.idUser,
                        sandbox::kAlice.idGroup);
    Params vDetails = kForce;
    vDetails.insert(vDetails.end(), kDetails.begin(), kDetails.end());
    EXPECT_EQ(
        Save(Save_Params(tCase.pszVirtual, "new", "UTF-8", kForce), "alice", tCase.tFault).strBody,
        tCase.strPlain);
    EXPECT_EQ(Save(Save_Params(tCase.pszVirtual, "new", "UTF-8", vDetails), "alice", tCase.tFault)
                  .strBody,
              tCase.strDetails);
    EXPECT_EQ(sandbox::Read_File(tCase.pszPath), strOld);
    EXPECT_EQ(Temp_Files(), "");
  }
}

TEST_F(SaveTest, EveryMinus161NamesItsCauseInOneLineOnStandardError) {
  const char kTmp1[] = "/volume1/.@tmp/text_editor.";
  const std::string strPath = "/volume1/docs/f.txt";
  struct Case {
    const char *pszWhat;
    Params vExtra;
    Fault tFault;
    const char *pszLine;  // what the line says after "save failed (-161): "
  } aCases[] = {
      {"temporary file not made",
       kForce,
       {"openat", kTmp1, EACCES},
       "create the temporary file: Permission denied (errno 13)"},
      {"temporary file write",
       kForce,
       {"write", kTmp1, ENOSPC},
       "write: No space left on device (errno 28)"},
      {"temporary file flush",
       kForce,
       {"fsync", kTmp1, EIO},
       "fsync: Input/output error (errno 5)"},
      {"folder flush after the rename",
       kForce,
       {"fsync", "/volume1/docs", EIO, "exact"},
       "fsync of the folder: Input/output error (errno 5)"},
      {"in place, no room",
       kForceKeep,
       {"fallocate", strPath, ENOSPC, "exact"},
       "fallocate in place: No space left on device (errno 28)"},
      {"in place, write",
       kForceKeep,
       {"write", strPath, EIO, "exact"},
       "write in place: Input/output error (errno 5)"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    sandbox::Write_File(strPath, "old", 0666, sandbox::kAlice.idUser, sandbox::kAlice.idGroup);
    Reply oReply = Save(Save_Params("/docs/f.txt", "new content", "UTF-8", tCase.vExtra), "alice",
                        tCase.tFault);
    // The reply stays the code and the number alone.
    EXPECT_EQ(oReply.strBody, Error(5034, "-161"));
    EXPECT_EQ(oReply.strStderr,
              std::string("txt_editor.cgi: save failed (-161): ") + tCase.pszLine + "\n");
  }
}

TEST_F(SaveTest, InPlaceWriteWhereSpaceCannotBeReservedTruncatesAndWrites) {
  const std::string strPath = "/volume1/docs/f.txt";
  sandbox::Write_File(strPath, "the old content, longer than the new", 0666, sandbox::kAlice.idUser,
                      sandbox::kAlice.idGroup);
  struct stat tBefore = Lstat(strPath);
  EXPECT_EQ(Save(Save_Params("/docs/f.txt", "new content", "UTF-8", kForceKeep), "alice",
                 Fault{"fallocate", strPath, EOPNOTSUPP, "exact"})
                .strBody,
            kSuccess);
  EXPECT_EQ(sandbox::Read_File(strPath), "new content");
  EXPECT_EQ(Lstat(strPath).st_ino, tBefore.st_ino);
}

TEST_F(SaveTest, FailingDirectoryFlushAfterTheRenameIsReported) {
  const std::string strPath = "/volume1/docs/f.txt";
  sandbox::Write_File(strPath, "old", 0666, sandbox::kAlice.idUser, sandbox::kAlice.idGroup);
  // The rename is done, but whether it survives a crash is not known.
  EXPECT_EQ(Save(Save_Params("/docs/f.txt", "new content", "UTF-8", kForce), "alice",
                 Fault{"fsync", "/volume1/docs", EIO, "exact"})
                .strBody,
            Error(5034, "-161"));
  EXPECT_EQ(sandbox::Read_File(strPath), "new content");
  // The old file's mode was kept all the same.
  EXPECT_EQ(Lstat(strPath).st_mode & 07777, 0666u);
  EXPECT_EQ(Temp_Files(), "");
}

TEST_F(SaveTest, TwoDozenSavesOfOneTargetAtOnce) {
  const std::string strPath = "/volume1/docs/busy.txt";
  sandbox::Write_File(strPath, "initial", 0666);
  constexpr int kSaves = 24;
  std::vector<std::string> vTexts;
  for (int i = 0; i < kSaves; ++i) {
    vTexts.push_back("save " + std::to_string(i) + "\n" +
                     Text_Of_Size(4096 * (1 + i % 5), static_cast<char>('a' + i)));
  }
  std::vector<Reply> vReplies(kSaves);
  std::vector<std::thread> vThreads;
  for (int i = 0; i < kSaves; ++i) {
    vThreads.emplace_back([&, i] {
      Request oRequest;
      oRequest.strBody = "act=save";
      for (const auto &[strName, strValue] :
           Save_Params("/docs/busy.txt", vTexts[i], "UTF-8", kForce)) {
        oRequest.strBody += "&" + strName + "=" + sandbox::Url_Encode(strValue);
      }
      vReplies[i] = sandbox::Run_Cgi(oRequest);
    });
  }
  for (std::thread &oThread : vThreads) oThread.join();
  for (int i = 0; i < kSaves; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(vReplies[i].strBody, kSuccess);
  }
  const std::string strFinal = sandbox::Read_File(strPath);
  EXPECT_NE(std::find(vTexts.begin(), vTexts.end(), strFinal), vTexts.end())
      << strFinal.substr(0, 40);
  EXPECT_EQ(Temp_Files(), "");
}

// What the open reply gives, decoded from its JSON.
struct Opened {
  std::string strContentBase64;
  std::string strEncoding;
};

std::optional<Opened> Open(const std::string &strVirtual, const char *pszEncoding = nullptr) {
  Request oRequest;
  oRequest.strBody = "act=open&file_path=" + sandbox::Url_Encode(strVirtual);
  if (pszEncoding != nullptr) oRequest.strBody += "&encoding=" + sandbox::Url_Encode(pszEncoding);
  Reply oReply = sandbox::Run_Cgi(oRequest);
  json_object *ptRoot = json_tokener_parse(oReply.strBody.c_str());
  if (ptRoot == nullptr) return std::nullopt;
  std::optional<Opened> oOpened;
  json_object *ptContent, *ptEncoding;
  if (json_object_object_get_ex(ptRoot, "content", &ptContent) &&
      json_object_object_get_ex(ptRoot, "encoding", &ptEncoding)) {
    oOpened = Opened{json_object_get_string(ptContent), json_object_get_string(ptEncoding)};
  }
  json_object_put(ptRoot);
  return oOpened;
}

TEST_F(SaveTest, FileOpenedAndSavedBackUnchangedKeepsItsBytes) {
  const std::string kBom = "\xEF\xBB\xBF";
  const std::string kFrench =
      "Voix ambiguë d'un cœur qui, au zéphyr, préfère les jattes de kiwis. Le naïf garçon, "
      "déçu, rêvait d'été près du château où brûlent les âtres; à la fenêtre, la brise légère "
      "caressait les rideaux et les enfants jouaient près de la rivière.\n";
  const std::string kFrenchLatin1 =
      "Le garçon déçu, naïf et fâché, rêvait d'été près du château où brûlent les âtres. Voilà "
      "déjà l'hiver: à la fenêtre, la brise légère caresse les rideaux et les élèves jouent "
      "près de la rivière, à côté de l'église.\n";
  const std::string kRussian =
      "Широкая электрификация южных губерний даст мощный толчок подъёму сельского хозяйства. "
      "Съешь же ещё этих мягких французских булок, да выпей чаю. В чащах юга жил бы цитрус? "
      "Да, но фальшивый экземпляр!\n";
  const std::string kJapanese =
      "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめ"
      "した所でニャーニャー泣いていた事だけは記憶している。吾輩はここで始めて人間というものを"
      "見た。\n";
  const std::string kJapaneseEndingInKanji = "\xE5\x90\xBE\xE8\xBC\xA9\xE3\x81\xAF\xE7\x8C\xAB";
  struct Case {
    const char *pszWhat;
    std::string strBytes;
    std::string strSavedBytes;
    const char *pszOpenEncoding = nullptr;  // null: detected
  } aCases[] = {
      {"UTF-8", kFrench + kRussian, kFrench + kRussian},
      {"UTF-8 with byte-order mark", kBom + kJapanese, kBom + kJapanese},
      {"ISO-8859-1", Encode(kFrenchLatin1, "ISO-8859-1"), Encode(kFrenchLatin1, "ISO-8859-1")},
      {"Shift_JIS", Encode(kJapanese, "SHIFT_JIS"), Encode(kJapanese, "SHIFT_JIS")},
      {"windows-1251", Encode(kRussian, "CP1251"), Encode(kRussian, "CP1251")},
      {"UTF-16BE", Encode(kBom + kRussian, "UTF-16BE"), Encode(kBom + kRussian, "UTF-16BE")},
      // Saved as "UTF-16", which is written big-endian.
      {"UTF-16LE", Encode(kBom + kFrench, "UTF-16LE"), Encode(kBom + kFrench, "UTF-16BE")},
      // Named on open, so the mark is read as one and written again.
      {"UTF-32 with byte-order mark", Encode(kRussian, "UTF-32"), Encode(kRussian, "UTF-32"),
       "UTF-32"},
      {"ISO-2022-JP ending in a kanji", Encode(kJapaneseEndingInKanji, "ISO-2022-JP"),
       Encode(kJapaneseEndingInKanji, "ISO-2022-JP"), "ISO-2022-JP"},
      {"UTF-7", Encode(kFrench, "UTF-7"), Encode(kFrench, "UTF-7"), "UTF-7"},
  };
  const std::string strPath = "/volume1/docs/round.txt";
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    sandbox::Write_File(strPath, tCase.strBytes, 0666, sandbox::kAlice.idUser,
                        sandbox::kAlice.idGroup);
    std::optional<Opened> oOpened = Open("/docs/round.txt", tCase.pszOpenEncoding);
    ASSERT_TRUE(oOpened.has_value());
    SCOPED_TRACE(oOpened->strEncoding);
    for (const Params &vExtra : {kForce, kForceKeep}) {
      Params vParams = {{"file_path", "/docs/round.txt"},
                        {"encoding", oOpened->strEncoding},
                        {"content", oOpened->strContentBase64}};
      vParams.insert(vParams.end(), vExtra.begin(), vExtra.end());
      EXPECT_EQ(Save(vParams).strBody, kSuccess);
      EXPECT_TRUE(Same_Bytes(sandbox::Read_File(strPath), tCase.strSavedBytes));
    }
  }
}

}  // namespace

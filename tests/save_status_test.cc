// The status of a failed save: its result code (what the reply tells), the
// errno behind it and the step at which it failed, for failures that the
// file system gives (made here by the fault-injection library), and the
// identity switches, which fail closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "platform/status.h"
#include "tests/sandbox.h"

#ifndef FAULT_SHIM
#error "FAULT_SHIM must name the fault-injection library"
#endif
#ifndef SAVE_STATUS_PROBE
#error "SAVE_STATUS_PROBE must name the probe program"
#endif

namespace {

const char kOld[] = "/volume1/docs/old.txt";
const char kNew[] = "/volume1/docs/new.txt";
const char kTemp[] = "/volume1/.@tmp/text_editor.";

// The fault-injection library's settings (FAULT_CALL, ...).
using Fault = std::map<std::string, std::string>;

// The status line of a save of "new text" to pszFile as alice, with the
// fault.
std::string Save_Status(const char *pszFile, bool bKeep, const Fault &mapFault) {
  sandbox::Request oRequest;
  oRequest.vecWrapper = {SAVE_STATUS_PROBE, "alice", pszFile, "new text"};
  if (bKeep) oRequest.vecWrapper.push_back("keep");
  oRequest.strPreload = sandbox::Preload_List(FAULT_SHIM);
  oRequest.mapExtraEnv = mapFault;
  const sandbox::Reply oReply = sandbox::Run_Cgi(oRequest);
  EXPECT_EQ(oReply.iExitStatus, 0) << oReply.strStderr;
  return oReply.strStdout;
}

// pszCall about a path beginning with pszPath fails with iErrno.
Fault Fails(const char *pszCall, const char *pszPath, int iErrno) {
  return {
      {"FAULT_CALL", pszCall}, {"FAULT_PATH", pszPath}, {"FAULT_ERRNO", std::to_string(iErrno)}};
}

// Every switch to root fails with EPERM once the temporary file is
// flushed: the next one is the first step as root after the write.
Fault Root_Refused_After_The_Write() {
  return {{"FAULT_CALL", "seteuid"}, {"FAULT_PATH", "0"},           {"FAULT_MATCH", "exact"},
          {"FAULT_ERRNO", "1"},      {"FAULT_AFTER_CALL", "fsync"}, {"FAULT_AFTER_PATH", kTemp}};
}

std::string Line(int iResult, int iErrno, const char *pszStep) {
  return std::to_string(iResult) + " " + std::to_string(iErrno) + " " + pszStep + "\n";
}

TEST(SaveStatusTest, FailureKeepsItsErrnoAndStepAndItsReplyCode) {
  struct Case {
    const char *pszWhat;
    const char *pszFile;
    bool bKeep;
    Fault mapFault;
    std::string strStatus;
    const char *pszOldAfter;  // what the existing file holds afterwards
  } aCases[] = {
      {"no fault", kOld, false, {}, Line(0, 0, "none"), "new text"},
      {"a full volume at the write", kOld, false, Fails("write", kTemp, ENOSPC),
       Line(kResultFailed, ENOSPC, "write"), "old text"},
      {"a quota met when the room is reserved", kNew, false, Fails("fallocate", kTemp, EDQUOT),
       Line(kResultFailed, EDQUOT, "write"), "old text"},
      {"an i/o error at the flush", kOld, false, Fails("fsync", kTemp, EIO),
       Line(kResultFailed, EIO, "flush"), "old text"},
      {"a read-only file system for the temporary file", kNew, false, Fails("openat", kTemp, EROFS),
       Line(kResultFailed, EROFS, "create"), "old text"},
      {"a quota at the rename keeps its own code", kOld, false, Fails("rename", kTemp, EDQUOT),
       Line(-EDQUOT, EDQUOT, "rename"), "old text"},
      {"an i/o error at the flush in place", kOld, true, Fails("fsync", kOld, EIO),
       Line(kResultFailed, EIO, "flush"), "new text"},
      // root's identity refused for the replaced file's root part (nothing
      // is replaced), and for a new file's permissions (it keeps the
      // user's own mode): the step does not run as the user.
      {"no root for the replaced file's root part", kOld, false, Root_Refused_After_The_Write(),
       Line(kResultFailed, EPERM, "keep"), "old text"},
      {"no root for a new file's permissions", kNew, false, Root_Refused_After_The_Write(),
       Line(kResultFailed, EPERM, "fix-up"), "old text"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    sandbox::Write_File(kOld, "old text", 0644, sandbox::kAlice.idUser, sandbox::kAlice.idGroup);
    EXPECT_EQ(Save_Status(tCase.pszFile, tCase.bKeep, tCase.mapFault), tCase.strStatus);
    EXPECT_EQ(sandbox::Read_File(kOld), tCase.pszOldAfter);
    EXPECT_EQ(sandbox::Temp_Files(), "");
  }
}

}  // namespace

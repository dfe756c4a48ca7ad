// Power cuts during a save, on each of its roads: the real program runs with
// the power-cut simulator preloaded, which writes down what the target's
// name could hold if the power were cut before each change or flush the
// save makes, and when the program ends, which is when its reply leaves.
// What a save must guarantee:
//  - after the reply, the new text whole, on every road;
//  - through a temporary file renamed over the target, never anything but
//    the old text whole or the new text whole, and the old text whole at
//    every cut up to the rename.
// A rewrite in place may be torn by a cut in its middle: that is what
// writing in place means.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/sandbox.h"

#ifndef POWER_CUT_SHIM
#error "POWER_CUT_SHIM must name the power-cut simulator"
#endif
#ifndef FAULT_SHIM
#error "FAULT_SHIM must name the fault-injection library"
#endif

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
using State = std::optional<std::string>;  // nullopt: no file under the name

const Params kForce = {{"force_save", "1"}};
const Params kForceKeep = {{"force_save", "1"}, {"keep_permission", "1"}};
constexpr const char *kCutsFile = "/tmp/power_cut.tsv";

// One moment at which the power may be cut, and what the target may hold
// after it.
struct Cut {
  std::string strCut;  // the number of the event it precedes, or "end"
  std::string strEvent;
  std::set<State> setStates;
};

std::string Unhex(const std::string &strHex) {
  std::string strBytes;
  for (size_t i = 0; i + 1 < strHex.size(); i += 2) {
    strBytes += static_cast<char>(std::stoi(strHex.substr(i, 2), nullptr, 16));
  }
  return strBytes;
}

std::vector<Cut> Read_Cuts() {
  std::vector<Cut> vCuts;
  std::ifstream oIn(kCutsFile);
  std::string strLine;
  while (std::getline(oIn, strLine)) {
    std::istringstream oLine(strLine);
    std::string strCut, strEvent, strState;
    std::getline(oLine, strCut, '\t');
    std::getline(oLine, strEvent, '\t');
    std::getline(oLine, strState, '\t');
    if (vCuts.empty() || vCuts.back().strCut != strCut) vCuts.push_back({strCut, strEvent, {}});
    vCuts.back().setStates.insert(strState == "absent" ? State() : State(Unhex(strState)));
  }
  return vCuts;
}

sandbox::Request Save_Request(const std::string &strVirtual, const std::string &strUtf8,
                              const Params &vExtra) {
  sandbox::Request oRequest;
  oRequest.strBody = sandbox::Form({{"act", "save"},
                                    {"file_path", strVirtual},
                                    {"encoding", "UTF-8"},
                                    {"content", sandbox::Base64(strUtf8)}});
  for (const auto &[strName, strValue] : vExtra) {
    oRequest.strBody += "&" + strName + "=" + sandbox::Url_Encode(strValue);
  }
  return oRequest;
}

std::string Show(const State &oState) {
  if (!oState) return "(absent)";
  return "\"" + oState->substr(0, 24) + "...\" (" + std::to_string(oState->size()) + " bytes)";
}

std::string Show(const Cut &tCut) {
  std::string strText = "cut " + tCut.strCut + " (before " + tCut.strEvent + "):";
  for (const State &oState : tCut.setStates) strText += " " + Show(oState);
  return strText;
}

std::string Lines(size_t nLines, const char *pszLine) {
  std::string strText;
  for (size_t i = 0; i < nLines; ++i) strText += std::to_string(i) + " " + pszLine + "\n";
  return strText;
}

class PowerCutTest : public testing::Test {
 protected:
  void SetUp() override { sandbox::Reset(); }
};

TEST_F(PowerCutTest, WhatATargetHoldsAfterACutOnEveryRoad) {
  // The old text is longer than the new one, so that a rewrite cut before
  // its end shows.
  const std::string strOld = Lines(120, "the old text of the file");
  const std::string strNew = Lines(60, "the new text, as the user saved it");
  struct Road {
    const char *pszWhat;
    const char *pszVirtual;
    const char *pszPath;
    bool bExists;
    Params vExtra;
    // Through a temporary file renamed over the target: old or new whole.
    bool bAtomic;
    // The old file's owner, and the mode its folder is given (0: as made).
    const sandbox::TestUser *ptOwner = &sandbox::kAlice;
    mode_t idFolderMode = 0;
  } aRoads[] = {
      {"temporary file renamed over the file", "/docs/f.txt", "/volume1/docs/f.txt", true, kForce,
       true},
      {"temporary file renamed into a new name",
       "/docs/new.txt",
       "/volume1/docs/new.txt",
       false,
       {},
       true},
      {"rewritten in place", "/docs/f.txt", "/volume1/docs/f.txt", true, kForceKeep, false},
      // [outside] is on another file system than the volumes: the temporary
      // file is made beside the target.
      {"on another file system, renamed over the file", "/outside/f.txt", "/tmp/outside/f.txt",
       true, kForce, true},
      {"on another file system, renamed into a new name",
       "/outside/new.txt",
       "/tmp/outside/new.txt",
       false,
       {},
       true},
      // Where no file can be made beside it, or bob's file not be replaced,
      // the file is rewritten in place.
      {"on another file system, a folder the user may not add to", "/outside/f.txt",
       "/tmp/outside/f.txt", true, kForce, false, &sandbox::kBob, 0555},
      {"on another file system, another user's file in a sticky folder", "/outside/f.txt",
       "/tmp/outside/f.txt", true, kForce, false, &sandbox::kBob, 01777},
  };
  for (const Road &tRoad : aRoads) {
    SCOPED_TRACE(tRoad.pszWhat);
    sandbox::Reset();
    const State oOld = tRoad.bExists ? State(strOld) : State();
    if (tRoad.bExists) {
      sandbox::Write_File(tRoad.pszPath, strOld, 0666, tRoad.ptOwner->idUser,
                          tRoad.ptOwner->idGroup);
    }
    if (tRoad.idFolderMode != 0) {
      const std::string strPath = tRoad.pszPath;
      ASSERT_EQ(chmod(strPath.substr(0, strPath.rfind('/')).c_str(), tRoad.idFolderMode), 0);
    }
    sandbox::Request oRequest = Save_Request(tRoad.pszVirtual, strNew, tRoad.vExtra);
    oRequest.strPreload = sandbox::Preload_List(POWER_CUT_SHIM);
    oRequest.mapExtraEnv = {{"POWER_CUT_WATCH", tRoad.pszPath}, {"POWER_CUT_OUT", kCutsFile}};
    struct stat tBefore {};
    if (tRoad.bExists) {
      ASSERT_EQ(lstat(tRoad.pszPath, &tBefore), 0);
    }
    sandbox::Reply oReply = sandbox::Run_Cgi(oRequest);
    ASSERT_EQ(oReply.strBody, sandbox::kSuccess) << oReply.strStderr;
    EXPECT_EQ(sandbox::Read_File(tRoad.pszPath), strNew);
    // The road the row names: in place keeps the file, a rename replaces it.
    struct stat tAfter {};
    ASSERT_EQ(lstat(tRoad.pszPath, &tAfter), 0);
    if (tRoad.bExists) {
      EXPECT_EQ(tAfter.st_ino == tBefore.st_ino, !tRoad.bAtomic);
    }

    const std::vector<Cut> vCuts = Read_Cuts();
    ASSERT_GE(vCuts.size(), 2u);
    EXPECT_TRUE(vCuts.front().setStates == std::set<State>{oOld}) << Show(vCuts.front());
    ASSERT_EQ(vCuts.back().strCut, "end");
    EXPECT_TRUE(vCuts.back().setStates == std::set<State>{strNew}) << Show(vCuts.back());
    if (!tRoad.bAtomic) continue;

    // Up to the rename onto the name the old text alone; after it the old
    // or the new text, whole.
    bool bRenamed = false;
    const std::string strOnto = std::string(" -> ") + tRoad.pszPath;
    for (const Cut &tCut : vCuts) {
      SCOPED_TRACE(Show(tCut));
      if (bRenamed) {
        for (const State &oState : tCut.setStates) {
          EXPECT_TRUE(oState == oOld || oState == strNew) << Show(oState);
        }
      } else {
        EXPECT_TRUE(tCut.setStates == std::set<State>{oOld});
      }
      const std::string &strEvent = tCut.strEvent;
      if (strEvent.rfind("rename ", 0) == 0 && strEvent.size() >= strOnto.size() &&
          strEvent.compare(strEvent.size() - strOnto.size(), strOnto.size(), strOnto) == 0) {
        bRenamed = true;
      }
    }
    EXPECT_TRUE(bRenamed) << "no rename onto " << tRoad.pszPath;
  }
}

TEST_F(PowerCutTest, AFlushThatFailsIsAFailedSave) {
  struct Case {
    const char *pszWhat;
    const char *pszVirtual;
    const char *pszPath;
    bool bExists;
    Params vExtra;
    const char *pszFlushed;  // what the failing fsync is about
    const char *pszMatch;
  } aCases[] = {
      {"rewritten in place", "/docs/f.txt", "/volume1/docs/f.txt", true, kForceKeep,
       "/volume1/docs/f.txt", "exact"},
      {"replaced on another file system, the temporary file beside it", "/outside/f.txt",
       "/tmp/outside/f.txt", true, kForce, "/tmp/outside/.text_editor.", "prefix"},
      {"a new name on another file system, its folder",
       "/outside/new.txt",
       "/tmp/outside/new.txt",
       false,
       {},
       "/tmp/outside",
       "exact"},
  };
  for (const Case &tCase : aCases) {
    SCOPED_TRACE(tCase.pszWhat);
    sandbox::Reset();
    if (tCase.bExists) {
      sandbox::Write_File(tCase.pszPath, "old", 0666, sandbox::kAlice.idUser,
                          sandbox::kAlice.idGroup);
    }
    sandbox::Request oRequest = Save_Request(tCase.pszVirtual, "new text", tCase.vExtra);
    oRequest.strPreload = sandbox::Preload_List(FAULT_SHIM);
    oRequest.mapExtraEnv = {{"FAULT_CALL", "fsync"},
                            {"FAULT_PATH", tCase.pszFlushed},
                            {"FAULT_ERRNO", std::to_string(EIO)},
                            {"FAULT_MATCH", tCase.pszMatch}};
    sandbox::Reply oReply = sandbox::Run_Cgi(oRequest);
    EXPECT_EQ(oReply.iExitStatus, 0) << oReply.strStderr;
    EXPECT_EQ(oReply.strBody, sandbox::Error(5034, "-161"));
  }
}

}  // namespace

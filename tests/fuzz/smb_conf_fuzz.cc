// Fuzzes the Samba configuration reader and virtual-path resolution against
// the fuzzed configuration. The input is a configuration text, then a NUL
// byte, then lines: a user name, and virtual paths to resolve (a first byte
// of the path line below ' ' picks a small buffer size instead of 4096).
// Resolution only looks at the file system (lstat, realpath); it changes
// nothing.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "platform/linux/smb_conf.h"

namespace {

using TEXT_EDITOR::Smb_Share;

// Aborting, unlike returning an error, makes the fuzzer record the current input as a crash.
void Check(bool bHolds, const char *pszWhat) {
  if (!bHolds) {
    fprintf(stderr, "smb_conf_fuzz: %s\n", pszWhat);
    abort();
  }
}

// Judges the text alone, without touching the file system. "/" is the one path that may end in a
// slash. Past those early returns the path has at least two bytes, so only the "/.." suffix test
// needs a length guard: "/a/.." fails there, while "/a/..b" passes.
bool Clean_Absolute(const std::string &strPath) {
  if (strPath.empty() || strPath[0] != '/') return false;
  if (strPath == "/") return true;
  if (strPath.back() == '/') return false;
  return strPath.find("//") == std::string::npos && strPath.find("/./") == std::string::npos &&
         strPath.find("/../") == std::string::npos &&
         strPath.compare(strPath.size() - 2, 2, "/.") != 0 &&
         (strPath.size() < 3 || strPath.compare(strPath.size() - 3, 3, "/..") != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
  const char *pText = reinterpret_cast<const char *>(pData);
  const char *pNul = static_cast<const char *>(memchr(pText, '\0', cbData));
  size_t cbConf = pNul != nullptr ? static_cast<size_t>(pNul - pText) : cbData;

  // The reader sees exactly the configuration's bytes.
  char *pConf = static_cast<char *>(malloc(cbConf + 1));
  if (cbConf > 0) memcpy(pConf, pText, cbConf);
  std::vector<Smb_Share> vecShares;
  bool bOk = TEXT_EDITOR::Parse_Smb_Conf(pConf, cbConf, vecShares);
  // Released before any share is looked at, so under the address sanitizer a share still pointing
  // into the text shows up as a use after free.
  free(pConf);
  if (!bOk) {
    Check(vecShares.empty(), "shares from a refused file");
    return 0;
  }

  for (size_t i = 0; i < vecShares.size(); ++i) {
    const Smb_Share &oShare = vecShares[i];
    Check(!oShare.strName.empty(), "share without a name");
    Check(strcasecmp(oShare.strName.c_str(), "global") != 0 &&
              strcasecmp(oShare.strName.c_str(), "homes") != 0,
          "special section as a share");
    Check(oShare.strPath.empty() || Clean_Absolute(oShare.strPath), "share path not clean");
    // Only the twelve permission, setuid, setgid and sticky bits may be set; 0100644 would fail.
    Check((oShare.idCreateMask & ~07777u) == 0 && (oShare.idForceCreateMode & ~07777u) == 0,
          "mode bits out of range");
    for (size_t j = 0; j < i; ++j) {
      Check(strcasecmp(vecShares[j].strName.c_str(), oShare.strName.c_str()) != 0,
            "two shares of one name");
    }
    // Compares addresses, which works because the names were just found unique and the vector is
    // not changed meanwhile.
    Check(TEXT_EDITOR::Find_Share_By_Name(vecShares, oShare.strName.data(),
                                          oShare.strName.size()) == &oShare,
          "share not found by its name");
    if (!oShare.strPath.empty()) {
      const Smb_Share *ptHolder =
          TEXT_EDITOR::Find_Share_Holding(vecShares, oShare.strPath.c_str());
      // Compares paths, not addresses, since two shares may have the same path and either may be
      // returned. With shares at /a and /a/b, looking up /a/b must not give /a.
      Check(ptHolder != nullptr && ptHolder->strPath == oShare.strPath,
            "share does not hold its path");
    }
  }
  if (pNul == nullptr) return 0;

  std::vector<std::string> vecLines;
  std::string strRest(pNul + 1, cbData - cbConf - 1);
  size_t iPos = 0;
  // The "<=" keeps a last empty line: "bob\n" gives "bob" and "". The cap leaves one user and at
  // most 15 paths.
  while (iPos <= strRest.size() && vecLines.size() < 16) {
    size_t iEnd = strRest.find('\n', iPos);
    if (iEnd == std::string::npos) iEnd = strRest.size();
    // Going through c_str() cuts the line at an embedded NUL, so the later checks see the same
    // text as the resolver.
    vecLines.push_back(strRest.substr(iPos, iEnd - iPos).c_str());
    iPos = iEnd + 1;
  }
  const std::string strUser = vecLines.empty() ? "" : vecLines[0];
  const std::vector<std::string> vecGroups = {strUser, "editors"};
  for (const Smb_Share &oShare : vecShares) {
    int iPrivilege = TEXT_EDITOR::Share_Privilege(oShare, strUser, vecGroups);
    Check(iPrivilege >= 1 && iPrivilege <= 3, "privilege out of range");
  }
  for (size_t i = 1; i < vecLines.size(); ++i) {
    std::string strVirtual = vecLines[i];
    size_t cbBuffer = 4096;
    // The byte is 1 to 31 here, as a NUL would have ended the line, so buffers are 2 to 32 bytes:
    // a first byte of 4 gives 5.
    if (!strVirtual.empty() && static_cast<unsigned char>(strVirtual[0]) < ' ') {
      cbBuffer = static_cast<unsigned char>(strVirtual[0]) + 1;
      strVirtual.erase(0, 1);
    }
    // The nonzero fill ensures that a NUL found later was written by the resolver.
    std::vector<char> vecBuffer(cbBuffer, '\x7f');
    int iIndex = -1;
    int iRet = TEXT_EDITOR::Resolve_Virtual_Path(vecShares, strVirtual.c_str(), cbBuffer,
                                                 vecBuffer.data(), &iIndex);
    // A refusal is an acceptable answer to any path; the buffer and index are then not examined.
    if (iRet < 0) continue;
    const char *pEnd = static_cast<const char *>(memchr(vecBuffer.data(), '\0', cbBuffer));
    Check(pEnd != nullptr, "result without its NUL");
    std::string strAbs(vecBuffer.data());
    Check(iIndex >= 0 && static_cast<size_t>(iIndex) < vecShares.size(), "share index");
    const Smb_Share &oShare = vecShares[static_cast<size_t>(iIndex)];
    Check(Clean_Absolute(strAbs), "result not clean");
    // The byte after the prefix must be a slash, so a share at /srv/a does not accept /srv/ab. The
    // root share needs its own case because its path already ends in that slash.
    Check(strAbs.compare(0, oShare.strPath.size(), oShare.strPath) == 0 &&
              (oShare.strPath == "/" || strAbs.size() == oShare.strPath.size() ||
               strAbs[oShare.strPath.size()] == '/'),
          "result outside its share's path");
    // Tests the request, not the result: /docs/../docs/a must be refused even though it would end
    // up inside the share.
    Check(strVirtual.find("/../") == std::string::npos &&
              (strVirtual.size() < 3 || strVirtual.compare(strVirtual.size() - 3, 3, "/..") != 0),
          "'..' resolved");
  }
  return 0;
}

// Names as Samba compares them: accounts found by name, and the wildcard
// patterns of "veto files" and "hide files". See smb_conf.h.
#include <pwd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/smb_conf.h"
#include "platform/linux/smb_conf_parts.h"

namespace TEXT_EDITOR {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Lower_Text(const std::string &strText) {
  std::string strLower = strText;
  for (char &c : strLower) c = Lower(c);
  return strLower;
}

bool Find_Passwd(const char *pszName, std::string *pstrName, uid_t *pidUser, gid_t *pidGroup,
                 std::string *pstrHome) {
  std::vector<char> vecBuffer(16384);
  struct passwd tPasswd;
  struct passwd *ptFound = nullptr;
  while (getpwnam_r(pszName, &tPasswd, vecBuffer.data(), vecBuffer.size(), &ptFound) == ERANGE &&
         vecBuffer.size() < (1u << 20)) {
    vecBuffer.resize(vecBuffer.size() * 2);
  }
  if (ptFound == nullptr) return false;
  if (pstrName != nullptr) *pstrName = ptFound->pw_name;
  if (pidUser != nullptr) *pidUser = ptFound->pw_uid;
  if (pidGroup != nullptr) *pidGroup = ptFound->pw_gid;
  if (pstrHome != nullptr) *pstrHome = ptFound->pw_dir != nullptr ? ptFound->pw_dir : "";
  return true;
}

namespace {

// The characters of a name, each a Unicode code point, upper-cased by
// Unicode's simple mapping unless bCase (Samba compares names so when they
// are compared without case); a byte that starts no valid UTF-8 sequence
// stands for itself, apart from every character.
std::u32string Name_Characters(const char *pName, size_t cbName, bool bCase) {
  std::u32string strChars;
  strChars.reserve(cbName);
  const uint8_t *pBytes = reinterpret_cast<const uint8_t *>(pName);
  const int32_t cbLength = static_cast<int32_t>(std::min<size_t>(cbName, INT32_MAX));
  for (int32_t i = 0; i < cbLength;) {
    const int32_t iStart = i;
    UChar32 c = 0;
    U8_NEXT(pBytes, i, cbLength, c);
    if (c < 0) {
      strChars.push_back(static_cast<char32_t>(0x110000 + pBytes[iStart]));
      i = iStart + 1;
      continue;
    }
    strChars.push_back(static_cast<char32_t>(bCase ? c : u_toupper(c)));
  }
  return strChars;
}

// A wildcard pattern ('*' any run, '?' one character) against a name,
// without case unless bCase.
bool Wildcard_Match(const std::string &strPattern, const char *pName, size_t cbName, bool bCase) {
  const std::u32string strP = Name_Characters(strPattern.data(), strPattern.size(), bCase);
  const std::u32string strN = Name_Characters(pName, cbName, bCase);
  size_t iP = 0;
  size_t iN = 0;
  size_t iStarP = std::string::npos;
  size_t iStarN = 0;
  while (iN < strN.size()) {
    if (iP < strP.size() && (strP[iP] == U'?' || strP[iP] == strN[iN])) {
      ++iP;
      ++iN;
    } else if (iP < strP.size() && strP[iP] == U'*') {
      iStarP = iP++;
      iStarN = iN;
    } else if (iStarP != std::string::npos) {
      iP = iStarP + 1;
      iN = ++iStarN;
    } else {
      return false;
    }
  }
  while (iP < strP.size() && strP[iP] == U'*') ++iP;
  return iP == strP.size();
}

}  // namespace

bool Is_Vetoed(const Smb_Share &oShare, const char *pName, size_t cbName) {
  for (const std::string &strPattern : oShare.vecVetoFiles) {
    if (Wildcard_Match(strPattern, pName, cbName, oShare.bCaseSensitive)) return true;
  }
  return false;
}

bool Is_Marked_Hidden(const Smb_Share &oShare, const char *pName, size_t cbName) {
  if (oShare.bHideDotFiles && cbName > 0 && pName[0] == '.') return true;
  for (const std::string &strPattern : oShare.vecHideFiles) {
    if (Wildcard_Match(strPattern, pName, cbName, oShare.bCaseSensitive)) return true;
  }
  return false;
}

}  // namespace TEXT_EDITOR

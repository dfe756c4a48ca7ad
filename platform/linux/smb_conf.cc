// Shares and paths: the share a virtual path or an absolute path names,
// a user's home share, and the path components they are made of. See
// smb_conf.h.
#include "platform/linux/smb_conf.h"

#include <strings.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/smb_conf_parts.h"

namespace TEXT_EDITOR {

namespace {

// The components of a path (Path_Components); false when one of them is
// "..".
bool Components_Without_Dotdot(const char *pszPath, std::vector<std::string> &vecComponents) {
  vecComponents = Path_Components(pszPath);
  return std::find(vecComponents.begin(), vecComponents.end(), "..") == vecComponents.end();
}

// Whole components must match: "/data/a" holds "/data/a/b" but not "/data/ab". The root is a case
// of its own because no second slash follows its only one. strRoot must not be empty, since that
// would match every absolute path.
bool Inside(const std::string &strRoot, const char *pszPath) {
  if (strRoot == "/") return true;
  size_t cbRoot = strRoot.size();
  return strncmp(pszPath, strRoot.c_str(), cbRoot) == 0 &&
         (pszPath[cbRoot] == '\0' || pszPath[cbRoot] == '/');
}

}  // namespace

// "/a//./b/" becomes "/a/b", and "/." becomes "/". pszPath is read at once, so it must not be
// null.
std::string Normal_Path(const char *pszPath) {
  std::vector<std::string> vecComponents;
  if (pszPath[0] != '/' || !Components_Without_Dotdot(pszPath, vecComponents)) return std::string();
  if (vecComponents.empty()) return "/";
  std::string strPath;
  for (const std::string &strComponent : vecComponents) {
    strPath += '/';
    strPath += strComponent;
  }
  return strPath;
}

std::string Substitute_Share_Path(const std::string &strRawPath, const std::string &strShare,
                                  const Smb_Client &oClient) {
  // Stepping by two passes over a whole "%x" pair, so in "%%S" the second '%' does not start a
  // substitution. A lone '%' at the end stops the loop.
  for (size_t i = strRawPath.find('%'); i != std::string::npos && i + 1 < strRawPath.size();
       i = strRawPath.find('%', i + 2)) {
    const std::string *pstrValue = nullptr;
    switch (strRawPath[i + 1]) {
      case 'S':
        pstrValue = &strShare;
        break;
      case 'U':
      case 'u':
        pstrValue = &oClient.strUser;
        break;
      case 'G':
      case 'g':
        pstrValue = &oClient.strPrimaryGroup;
        break;
      case 'H':
        pstrValue = &oClient.strHome;
        break;
      case 'I':
        pstrValue = &oClient.strAddr;
        break;
      default:
        continue;
    }
    // %H is a path of its own; any other value is one component.
    const bool bPath = strRawPath[i + 1] == 'H';
    // A value of "." would vanish when the path is normalized: "/data/%U" would then name "/data"
    // itself, the folder above the users' own.
    if (pstrValue->empty() || (!bPath && pstrValue->find('/') != std::string::npos) ||
        *pstrValue == "." || *pstrValue == "..") {
      return std::string();
    }
  }
  // Normalizing comes last because a home such as "/home/../x" passes the checks above; its ".."
  // makes the result empty here.
  return Normal_Path(Substitute(strRawPath, strShare, oClient).c_str());
}

std::vector<std::string> Path_Components(const std::string &strPath) {
  std::vector<std::string> vecParts;
  size_t i = 0;
  while (i < strPath.size()) {
    size_t iEnd = strPath.find('/', i);
    if (iEnd == std::string::npos) iEnd = strPath.size();
    // ".." stays in the list so that callers can refuse it; dropping it would turn "/a/../b" into
    // "/a/b".
    if (iEnd > i && !(iEnd - i == 1 && strPath[i] == '.')) {
      vecParts.push_back(strPath.substr(i, iEnd - i));
    }
    i = iEnd + 1;
  }
  return vecParts;
}

const Smb_Share *Find_Share_By_Name(const std::vector<Smb_Share> &vecShares, const char *pName,
                                    size_t cbName) {
  for (const Smb_Share &oShare : vecShares) {
    // Comparing the lengths first keeps "doc" from matching "docs", and pName needs no NUL at its
    // end. The pointer returned leads into vecShares and lasts only as long as its elements stay
    // in place.
    if (oShare.strName.size() == cbName &&
        strncasecmp(oShare.strName.c_str(), pName, cbName) == 0) {
      return &oShare;
    }
  }
  return nullptr;
}

const Smb_Share *Find_Share_Holding(const std::vector<Smb_Share> &vecShares, const char *pszPath) {
  if (pszPath == nullptr) return nullptr;
  const std::string strPath = Normal_Path(pszPath);
  if (strPath.empty()) return nullptr;
  const Smb_Share *ptBest = nullptr;
  for (const Smb_Share &oShare : vecShares) {
    if (oShare.strPath.empty() || !Inside(oShare.strPath, strPath.c_str())) continue;
    // With shares at "/data" and "/data/a", the path "/data/a/b" belongs to the second. For equal
    // paths the earlier share stays.
    if (ptBest == nullptr || oShare.strPath.size() > ptBest->strPath.size()) ptBest = &oShare;
  }
  return ptBest;
}

bool Home_Share(const Smb_Share &oHomes, const char *pName, size_t cbName, const char *pszUser,
                Smb_Share &oShare) {
  const std::string strName(pName, cbName);
  if (strName.empty() || memchr(pName, '/', cbName) != nullptr) return false;
  std::string strAccount;
  uid_t idUser = 0;
  std::string strHome;
  const std::string strLower = Lower_Text(strName);
  // The spelling as given is looked up only when the lower-case one finds no account.
  if (!Find_Passwd(strLower.c_str(), &strAccount, &idUser, nullptr, &strHome) &&
      !Find_Passwd(strName.c_str(), &strAccount, &idUser, nullptr, &strHome)) {
    return false;
  }
  // The test is on the user id, so any account with id 0 is refused, whatever its name.
  if (idUser == 0) return false;
  // The template is copied first and its own fields replaced after, so oShare may be changed even
  // when the result is false.
  oShare = oHomes;
  oShare.strName = strAccount;
  oShare.bBrowseable = oHomes.bHomeBrowseable;
  if (!oHomes.strRawPath.empty()) {
    Smb_Client oClient;
    // %U stands for the asking user, while %S and %H belong to the account whose home it is; the
    // two may differ.
    oClient.strUser = pszUser != nullptr ? pszUser : "";
    oClient.strHome = strHome;
    oShare.strPath = Normal_Path(Substitute(oHomes.strRawPath, strAccount, oClient).c_str());
  } else {
    oShare.strPath = Normal_Path(strHome.c_str());
  }
  oShare.strRawPath.clear();
  // A home of "/" would share the whole file system.
  return !oShare.strPath.empty() && oShare.strPath != "/";
}

// With a share "docs" at "/volume1/docs", "/DOCS/a/./b" gives "/volume1/docs/a/b". szAbsPath and
// *piShareIndex are written only on success.
int Resolve_Virtual_Path(const std::vector<Smb_Share> &vecShares, const char *pszVirtual,
                         size_t cbAbsPath, char *szAbsPath, int *piShareIndex) {
  if (pszVirtual == nullptr || szAbsPath == nullptr || cbAbsPath == 0) return -EINVAL;
  if (pszVirtual[0] != '/') return -EINVAL;
  std::vector<std::string> vecComponents;
  if (!Components_Without_Dotdot(pszVirtual, vecComponents)) return -EACCES;
  if (vecComponents.empty()) return -EINVAL;

  const Smb_Share *ptShare =
      Find_Share_By_Name(vecShares, vecComponents[0].data(), vecComponents[0].size());
  if (ptShare == nullptr || ptShare->strPath.empty()) return -ENOENT;

  std::string strPath = ptShare->strPath;
  for (size_t i = 1; i < vecComponents.size(); ++i) {
    // Only a share at "/" already ends in a slash; adding another would give "//a".
    if (strPath.back() != '/') strPath += '/';
    strPath += vecComponents[i];
    if (strPath.size() >= cbAbsPath) return -ENAMETOOLONG;
  }
  // The loop does not run for "/docs" alone, so the share's own path is measured here. A size
  // equal to cbAbsPath fails too, as the NUL needs a byte: 10 bytes hold 9 characters.
  if (strPath.size() >= cbAbsPath) return -ENAMETOOLONG;

  memcpy(szAbsPath, strPath.c_str(), strPath.size() + 1);
  // The subtraction gives the index because ptShare points into the storage of vecShares.
  if (piShareIndex != nullptr) *piShareIndex = static_cast<int>(ptShare - vecShares.data());
  return 0;
}

}  // namespace TEXT_EDITOR

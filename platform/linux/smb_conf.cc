// The Samba configuration reader. See smb_conf.h.
#include "platform/linux/smb_conf.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/linux/setup_notice.h"

namespace TEXT_EDITOR {

namespace {

constexpr const char *kDefaultSmbConf = "/etc/samba/smb.conf";
// A configuration file larger than this is refused.
constexpr size_t kMaxSmbConfBytes = 16u * 1024u * 1024u;

bool Is_Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string Trim(const std::string &strText) {
  size_t iStart = 0;
  size_t iEnd = strText.size();
  while (iStart < iEnd && Is_Blank(strText[iStart])) ++iStart;
  while (iEnd > iStart && Is_Blank(strText[iEnd - 1])) --iEnd;
  return strText.substr(iStart, iEnd - iStart);
}

// A parameter name as Samba compares it: without case and without spaces.
std::string Normal_Name(const std::string &strName) {
  std::string strNormal;
  for (char c : strName) {
    if (Is_Blank(c)) continue;
    strNormal.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
  }
  return strNormal;
}

bool Parse_Bool(const std::string &strValue, bool *pbValue) {
  static const char *const kTrue[] = {"yes", "true", "1", "on"};
  static const char *const kFalse[] = {"no", "false", "0", "off"};
  for (const char *psz : kTrue) {
    if (strcasecmp(strValue.c_str(), psz) == 0) {
      *pbValue = true;
      return true;
    }
  }
  for (const char *psz : kFalse) {
    if (strcasecmp(strValue.c_str(), psz) == 0) {
      *pbValue = false;
      return true;
    }
  }
  return false;
}

bool Parse_Octal(const std::string &strValue, mode_t *pidMode) {
  if (strValue.empty() || strValue.size() > 8) return false;
  unsigned int idMode = 0;
  for (char c : strValue) {
    if (c < '0' || c > '7') return false;
    idMode = idMode * 8 + static_cast<unsigned int>(c - '0');
  }
  *pidMode = static_cast<mode_t>(idMode & 07777);
  return true;
}

// Names separated by commas or white space; a double-quoted name may hold
// spaces.
std::vector<std::string> Parse_List(const std::string &strValue) {
  std::vector<std::string> vecItems;
  size_t i = 0;
  const size_t n = strValue.size();
  while (i < n) {
    if (strValue[i] == ',' || Is_Blank(strValue[i])) {
      ++i;
      continue;
    }
    size_t iStart = i;
    if (strValue[i] == '"') {
      iStart = ++i;
      while (i < n && strValue[i] != '"') ++i;
      if (i > iStart) vecItems.push_back(strValue.substr(iStart, i - iStart));
      if (i < n) ++i;  // the closing quote
      continue;
    }
    while (i < n && strValue[i] != ',' && !Is_Blank(strValue[i])) ++i;
    vecItems.push_back(strValue.substr(iStart, i - iStart));
  }
  return vecItems;
}

// Splits a path into its components, leaving out empty ones and ".".
// False when one of them is "..".
bool Path_Components(const char *pszPath, std::vector<std::string> &vecComponents) {
  const char *p = pszPath;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char *pStart = p;
    while (*p != '\0' && *p != '/') ++p;
    size_t cb = static_cast<size_t>(p - pStart);
    if (cb == 0 || (cb == 1 && pStart[0] == '.')) continue;
    if (cb == 2 && pStart[0] == '.' && pStart[1] == '.') return false;
    vecComponents.emplace_back(pStart, cb);
  }
  return true;
}

// An absolute path in the form the share records keep; empty when the path
// is relative or holds "..".
std::string Normal_Path(const char *pszPath) {
  std::vector<std::string> vecComponents;
  if (pszPath[0] != '/' || !Path_Components(pszPath, vecComponents)) return std::string();
  if (vecComponents.empty()) return "/";
  std::string strPath;
  for (const std::string &strComponent : vecComponents) {
    strPath += '/';
    strPath += strComponent;
  }
  return strPath;
}

bool Is_Special_Section(const std::string &strName) {
  static const char *const kSpecial[] = {"global", "homes", "printers", "print$"};
  for (const char *psz : kSpecial) {
    if (strcasecmp(strName.c_str(), psz) == 0) return true;
  }
  return false;
}

void Set_Parameter(Smb_Share &oShare, const std::string &strName, const std::string &strValue) {
  const std::string strKey = Normal_Name(strName);
  bool bValue = false;
  if (strKey == "path") {
    oShare.strPath = Normal_Path(strValue.c_str());
  } else if (strKey == "readonly") {
    if (Parse_Bool(strValue, &bValue)) oShare.bReadOnly = bValue;
  } else if (strKey == "writable" || strKey == "writeable" || strKey == "writeok") {
    if (Parse_Bool(strValue, &bValue)) oShare.bReadOnly = !bValue;
  } else if (strKey == "validusers") {
    oShare.vecValidUsers = Parse_List(strValue);
  } else if (strKey == "invalidusers") {
    oShare.vecInvalidUsers = Parse_List(strValue);
  } else if (strKey == "readlist") {
    oShare.vecReadList = Parse_List(strValue);
  } else if (strKey == "writelist") {
    oShare.vecWriteList = Parse_List(strValue);
  } else if (strKey == "inheritacls") {
    if (Parse_Bool(strValue, &bValue)) oShare.bInheritAcls = bValue;
  } else if (strKey == "createmask") {
    Parse_Octal(strValue, &oShare.idCreateMask);
  } else if (strKey == "forcecreatemode") {
    Parse_Octal(strValue, &oShare.idForceCreateMode);
  }
}

// Whether a user matches a list: by name, or "@group" / "+group" by one of
// the user's groups.
bool In_List(const std::vector<std::string> &vecList, const std::string &strUser,
             const std::vector<std::string> &vecGroups) {
  for (const std::string &strItem : vecList) {
    if (strItem[0] == '@' || strItem[0] == '+') {
      for (const std::string &strGroup : vecGroups) {
        if (strItem.compare(1, std::string::npos, strGroup) == 0) return true;
      }
    } else if (strItem == strUser) {
      return true;
    }
  }
  return false;
}

bool Inside(const std::string &strRoot, const char *pszPath) {
  if (strRoot == "/") return true;
  size_t cbRoot = strRoot.size();
  return strncmp(pszPath, strRoot.c_str(), cbRoot) == 0 &&
         (pszPath[cbRoot] == '\0' || pszPath[cbRoot] == '/');
}

// Owns a buffer from realpath().
struct Real_Path {
  explicit Real_Path(const char *pszPath) : psz(realpath(pszPath, nullptr)) {}
  ~Real_Path() { free(psz); }
  Real_Path(const Real_Path &) = delete;
  Real_Path &operator=(const Real_Path &) = delete;
  char *psz;
};

}  // namespace

bool Parse_Smb_Conf(const char *pData, size_t cbData, std::vector<Smb_Share> &vecShares) {
  std::vector<Smb_Share> vecParsed;
  // As in Samba, the share-level parameters of [global] (and of the lines
  // before the first section) are the defaults of the shares that follow;
  // a share's own line wins. A share's path is always its own.
  Smb_Share oDefaults;
  Smb_Share *ptCurrent = &oDefaults;  // null in a section that is not a share
  size_t iPos = 0;
  // The next physical line, without its line end.
  auto Next_Line = [&](std::string &strLine) {
    if (iPos >= cbData) return false;
    const void *pNewline = memchr(pData + iPos, '\n', cbData - iPos);
    size_t iEnd = pNewline != nullptr
                      ? static_cast<size_t>(static_cast<const char *>(pNewline) - pData)
                      : cbData;
    strLine.assign(pData + iPos, iEnd - iPos);
    iPos = iEnd + 1;
    return true;
  };

  std::string strPhysical;
  while (Next_Line(strPhysical)) {
    std::string strLine = Trim(strPhysical);
    if (strLine.empty() || strLine[0] == ';' || strLine[0] == '#') continue;
    // A trailing backslash joins the next line to this one.
    while (!strLine.empty() && strLine.back() == '\\') {
      strLine.pop_back();
      if (!Next_Line(strPhysical)) break;
      strLine = Trim(strLine + strPhysical);
    }

    if (strLine[0] == '[') {
      size_t iClose = strLine.find(']');
      if (iClose == std::string::npos) return false;
      std::string strName = Trim(strLine.substr(1, iClose - 1));
      if (strName.empty()) return false;
      ptCurrent = nullptr;
      if (strcasecmp(strName.c_str(), "global") == 0) {
        ptCurrent = &oDefaults;
        continue;
      }
      if (Is_Special_Section(strName)) continue;
      for (Smb_Share &oShare : vecParsed) {
        if (strcasecmp(oShare.strName.c_str(), strName.c_str()) == 0) ptCurrent = &oShare;
      }
      if (ptCurrent == nullptr) {
        vecParsed.push_back(oDefaults);
        ptCurrent = &vecParsed.back();
        ptCurrent->strName = strName;
        ptCurrent->strPath.clear();
      }
      continue;
    }

    size_t iEquals = strLine.find('=');
    if (iEquals == std::string::npos || ptCurrent == nullptr) continue;  // as Samba, ignored
    Set_Parameter(*ptCurrent, strLine.substr(0, iEquals), Trim(strLine.substr(iEquals + 1)));
  }
  vecShares.swap(vecParsed);
  return true;
}

const char *Smb_Conf_Path() {
  const char *pszPath = getenv("TEXT_EDITOR_SMB_CONF");
  return (pszPath != nullptr && *pszPath != '\0') ? pszPath : kDefaultSmbConf;
}

bool Load_Smb_Conf(std::vector<Smb_Share> &vecShares) {
  int fd = open(Smb_Conf_Path(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Report_Setup_Fault(kFaultSmbConfUnreadable, Smb_Conf_Path(), strerror(errno));
    return false;
  }
  std::string strText;
  char szChunk[65536];
  bool bOk = true;
  while (true) {
    ssize_t nRead = read(fd, szChunk, sizeof(szChunk));
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead < 0 || strText.size() + static_cast<size_t>(nRead) > kMaxSmbConfBytes) {
      Report_Setup_Fault(kFaultSmbConfUnreadable, Smb_Conf_Path(),
                         nRead < 0 ? strerror(errno) : "larger than 16 MiB");
      bOk = false;
      break;
    }
    if (nRead == 0) break;
    strText.append(szChunk, static_cast<size_t>(nRead));
  }
  close(fd);
  return bOk && Parse_Smb_Conf(strText.data(), strText.size(), vecShares);
}

const Smb_Share *Find_Share_By_Name(const std::vector<Smb_Share> &vecShares, const char *pName,
                                    size_t cbName) {
  for (const Smb_Share &oShare : vecShares) {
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
    if (ptBest == nullptr || oShare.strPath.size() > ptBest->strPath.size()) ptBest = &oShare;
  }
  return ptBest;
}

int Share_Privilege(const Smb_Share &oShare, const std::string &strUser,
                    const std::vector<std::string> &vecGroups) {
  if (In_List(oShare.vecInvalidUsers, strUser, vecGroups)) return 3;
  if (!oShare.vecValidUsers.empty() && !In_List(oShare.vecValidUsers, strUser, vecGroups)) {
    return 3;
  }
  if (In_List(oShare.vecWriteList, strUser, vecGroups)) return 2;
  if (In_List(oShare.vecReadList, strUser, vecGroups)) return 1;
  return oShare.bReadOnly ? 1 : 2;
}

int Resolve_Virtual_Path(const std::vector<Smb_Share> &vecShares, const char *pszVirtual,
                         size_t cbAbsPath, char *szAbsPath, int *piShareIndex) {
  if (pszVirtual == nullptr || szAbsPath == nullptr || cbAbsPath == 0) return -EINVAL;
  if (pszVirtual[0] != '/') return -EINVAL;
  std::vector<std::string> vecComponents;
  if (!Path_Components(pszVirtual, vecComponents)) return -EACCES;
  if (vecComponents.empty()) return -EINVAL;

  const Smb_Share *ptShare =
      Find_Share_By_Name(vecShares, vecComponents[0].data(), vecComponents[0].size());
  if (ptShare == nullptr || ptShare->strPath.empty()) return -ENOENT;

  std::string strPath = ptShare->strPath;
  for (size_t i = 1; i < vecComponents.size(); ++i) {
    if (strPath.back() != '/') strPath += '/';
    strPath += vecComponents[i];
    if (strPath.size() >= cbAbsPath) return -ENAMETOOLONG;
  }
  if (strPath.size() >= cbAbsPath) return -ENAMETOOLONG;

  // The part of the path that exists, followed through its links, must stay
  // inside the share; what does not exist yet cannot lead anywhere.
  Real_Path oRoot(ptShare->strPath.c_str());
  if (oRoot.psz == nullptr) return -errno;
  std::string strExisting = ptShare->strPath;
  for (size_t i = 1; i < vecComponents.size(); ++i) {
    std::string strNext = strExisting;
    if (strNext.back() != '/') strNext += '/';
    strNext += vecComponents[i];
    struct stat tStat;
    if (lstat(strNext.c_str(), &tStat) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) break;
      return -errno;
    }
    strExisting.swap(strNext);
  }
  Real_Path oReal(strExisting.c_str());
  if (oReal.psz == nullptr) return -errno;
  if (!Inside(oRoot.psz, oReal.psz)) return -EACCES;

  memcpy(szAbsPath, strPath.c_str(), strPath.size() + 1);
  if (piShareIndex != nullptr) *piShareIndex = static_cast<int>(ptShare - vecShares.data());
  return 0;
}

}  // namespace TEXT_EDITOR

// The Samba configuration reader. See smb_conf.h.
#include "platform/linux/smb_conf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/fd_owner.h"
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

// Names separated by commas or white space; double quotes, anywhere in a
// name, keep what they hold together and are dropped (@"team a" names the
// group "team a"), as Samba splits its lists.
std::vector<std::string> Parse_List(const std::string &strValue) {
  std::vector<std::string> vecItems;
  size_t i = 0;
  const size_t n = strValue.size();
  while (i < n) {
    if (strValue[i] == ',' || Is_Blank(strValue[i])) {
      ++i;
      continue;
    }
    std::string strItem;
    bool bQuoted = false;
    for (; i < n && (bQuoted || (strValue[i] != ',' && !Is_Blank(strValue[i]))); ++i) {
      if (strValue[i] == '"') {
        bQuoted = !bQuoted;
      } else {
        strItem += strValue[i];
      }
    }
    if (!strItem.empty()) vecItems.push_back(strItem);
  }
  return vecItems;
}

// The components of a path (Path_Components); false when one of them is
// "..".
bool Components_Without_Dotdot(const char *pszPath, std::vector<std::string> &vecComponents) {
  vecComponents = Path_Components(pszPath);
  return std::find(vecComponents.begin(), vecComponents.end(), "..") == vecComponents.end();
}

// An absolute path in the form the share records keep; empty when the path
// is relative or holds "..".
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

bool Is_Special_Section(const std::string &strName) {
  static const char *const kSpecial[] = {"global", "printers", "print$"};
  for (const char *psz : kSpecial) {
    if (strcasecmp(strName.c_str(), psz) == 0) return true;
  }
  return false;
}

// "/name/pattern/...": the names between the slashes.
std::vector<std::string> Slash_List(const std::string &strValue) {
  std::vector<std::string> vecNames;
  size_t i = 0;
  while (i < strValue.size()) {
    size_t iEnd = strValue.find('/', i);
    if (iEnd == std::string::npos) iEnd = strValue.size();
    if (iEnd > i) vecNames.push_back(strValue.substr(i, iEnd - i));
    i = iEnd + 1;
  }
  return vecNames;
}

void Set_Parameter(Smb_Share &oShare, const std::string &strName, const std::string &strValue) {
  const std::string strKey = Normal_Name(strName);
  bool bValue = false;
  if (strKey == "path") {
    oShare.strPath = Normal_Path(strValue.c_str());
    oShare.strRawPath = strValue;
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
  } else if (strKey == "inheritpermissions") {
    if (Parse_Bool(strValue, &bValue)) oShare.bInheritPermissions = bValue;
  } else if (strKey == "maparchive") {
    if (Parse_Bool(strValue, &bValue)) oShare.bMapArchive = bValue;
  } else if (strKey == "forcegroup" || strKey == "group") {
    oShare.strForceGroup = strValue;
  } else if (strKey == "forceuser") {
    oShare.strForceUser = strValue;
  } else if (strKey == "casesensitive" || strKey == "casesignames") {
    // "auto" counts as no: SMB2 clients, like a browser, are told names
    // without case.
    oShare.bCaseSensitive = Parse_Bool(strValue, &bValue) && bValue;
  } else if (strKey == "browseable" || strKey == "browsable") {
    if (Parse_Bool(strValue, &bValue)) oShare.bBrowseable = bValue;
  } else if (strKey == "hidedotfiles") {
    if (Parse_Bool(strValue, &bValue)) oShare.bHideDotFiles = bValue;
  } else if (strKey == "hidefiles") {
    oShare.vecHideFiles = Slash_List(strValue);
  } else if (strKey == "available") {
    if (Parse_Bool(strValue, &bValue)) oShare.bAvailable = bValue;
  } else if (strKey == "vetofiles") {
    oShare.vecVetoFiles = Slash_List(strValue);
  } else if (strKey == "hostsallow" || strKey == "allowhosts") {
    oShare.vecHostsAllow = Parse_List(strValue);
  } else if (strKey == "hostsdeny" || strKey == "denyhosts") {
    oShare.vecHostsDeny = Parse_List(strValue);
  }
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower_Text(const std::string &strText) {
  std::string strLower = strText;
  for (char &c : strLower) c = Lower(c);
  return strLower;
}

// An account's record from the user database; false when there is none.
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

// Whether a plain name in a list names the user's account, as Samba looks
// names up: the lower-case spelling first, then the name as written. Only a
// name that could name the user is looked up.
bool Names_User(const std::string &strName, const std::string &strUser) {
  const std::string strLower = Lower_Text(strName);
  // The user's own account, which exists: the lower-case spelling names it.
  if (strLower == strUser) return true;
  if (strName != strUser) return false;
  // Written as the user's name, with capitals: it names the user unless an
  // account has the lower-case spelling.
  std::string strAccount;
  return !Find_Passwd(strLower.c_str(), &strAccount, nullptr, nullptr, nullptr) ||
         strAccount == strUser;
}

// %S (the share), %U and %u (the user), %G and %g (the user's primary
// group), %H (the user's home), %I (the client's address); any other "%x"
// stays as written.
std::string Substitute(const std::string &strText, const std::string &strShare,
                       const Smb_Client &oClient) {
  if (strText.find('%') == std::string::npos) return strText;
  std::string strOut;
  for (size_t i = 0; i < strText.size(); ++i) {
    if (strText[i] != '%' || i + 1 == strText.size()) {
      strOut += strText[i];
      continue;
    }
    switch (strText[i + 1]) {
      case 'S':
        strOut += strShare;
        break;
      case 'U':
      case 'u':
        strOut += oClient.strUser;
        break;
      case 'G':
      case 'g':
        strOut += oClient.strPrimaryGroup;
        break;
      case 'H':
        strOut += oClient.strHome;
        break;
      case 'I':
        strOut += oClient.strAddr;
        break;
      default:
        strOut += strText[i];
        strOut += strText[i + 1];
        break;
    }
    ++i;
  }
  return strOut;
}

}  // namespace

std::string Substitute_Share_Path(const std::string &strRawPath, const std::string &strShare,
                                  const Smb_Client &oClient) {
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
    if (pstrValue->empty() || (!bPath && pstrValue->find('/') != std::string::npos) ||
        *pstrValue == "." || *pstrValue == "..") {
      return std::string();
    }
  }
  return Normal_Path(Substitute(strRawPath, strShare, oClient).c_str());
}

namespace {

bool In_Unix_Group(const std::string &strGroup, const Smb_Client &oClient) {
  for (const std::string &strName : oClient.vecGroups) {
    if (strName == strGroup) return true;
  }
  return false;
}

bool In_Netgroup(const std::string &strGroup, const Smb_Client &oClient) {
  return innetgr(strGroup.c_str(), nullptr, oClient.strUser.c_str(), nullptr) == 1;
}

// Whether the client matches a list of smb.conf(5)'s forms.
bool In_List(const std::vector<std::string> &vecList, const std::string &strShare,
             const Smb_Client &oClient) {
  for (const std::string &strRaw : vecList) {
    const std::string strItem = Substitute(strRaw, strShare, oClient);
    if (strItem.empty()) continue;
    bool bUnix = false;
    bool bNet = false;
    size_t iName = 0;
    if (strItem[0] == '@') {
      bUnix = bNet = true;
      iName = 1;
    } else {
      // '+' and '&' in either order, each at most once.
      while (iName < strItem.size() && iName < 2 &&
             ((strItem[iName] == '+' && !bUnix) || (strItem[iName] == '&' && !bNet))) {
        (strItem[iName] == '+' ? bUnix : bNet) = true;
        ++iName;
      }
    }
    if (bUnix || bNet) {
      const std::string strGroup = strItem.substr(iName);
      if (strGroup.empty()) continue;
      if (bNet && In_Netgroup(strGroup, oClient)) return true;
      if (bUnix && In_Unix_Group(strGroup, oClient)) return true;
      continue;
    }
    if (Names_User(strItem, oClient.strUser)) return true;
  }
  return false;
}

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

// An address in a comparable form: IPv4 (also an IPv4-mapped IPv6 address)
// as 4 bytes, IPv6 as 16; false for anything that is no address.
bool Parse_Address(const std::string &strText, std::vector<unsigned char> &vecBytes) {
  unsigned char aBytes[16];
  if (inet_pton(AF_INET, strText.c_str(), aBytes) == 1) {
    vecBytes.assign(aBytes, aBytes + 4);
    return true;
  }
  if (inet_pton(AF_INET6, strText.c_str(), aBytes) != 1) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(aBytes, kMapped, sizeof kMapped) == 0) {
    vecBytes.assign(aBytes + 12, aBytes + 16);
  } else {
    vecBytes.assign(aBytes, aBytes + 16);
  }
  return true;
}

// The client's address as the web server gives it: an address alone, an
// IPv6 one with its zone id ("fe80::1%eth0", as Apache passes a link-local
// client's), which is left out of the comparison, as Samba compares the
// addresses alone. False for anything else (spaces, a port, "unix:").
bool Parse_Client_Address(const std::string &strAddr, std::vector<unsigned char> &vecBytes) {
  const size_t iZone = strAddr.find('%');
  if (iZone == std::string::npos) return Parse_Address(strAddr, vecBytes);
  const std::string strZone = strAddr.substr(iZone + 1);
  if (strZone.empty() ||
      strZone.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") != std::string::npos) {
    return false;
  }
  unsigned char aBytes[16];
  const std::string strBare = strAddr.substr(0, iZone);
  return inet_pton(AF_INET6, strBare.c_str(), aBytes) == 1 && Parse_Address(strBare, vecBytes);
}

// One entry of a host list against the client's address: ALL, an address,
// an address with a netmask or a prefix length ("10.0.0.0/255.0.0.0",
// "10.0.0.0/8", "fd00::/8"), or the leading part of a dotted address
// ending in '.' ("192.168."). "localhost" is the loopback address.
bool Host_Entry_Matches(const std::string &strEntry, const std::string &strAddr,
                        const std::vector<unsigned char> &vecAddr) {
  if (strcasecmp(strEntry.c_str(), "ALL") == 0) return true;
  if (strcasecmp(strEntry.c_str(), "localhost") == 0) {
    return (vecAddr.size() == 4 && vecAddr[0] == 127) ||
           (vecAddr.size() == 16 && vecAddr[15] == 1 &&
            std::all_of(vecAddr.begin(), vecAddr.end() - 1,
                        [](unsigned char c) { return c == 0; }));
  }
  if (strEntry.back() == '.' && vecAddr.size() == 4) {
    std::vector<unsigned char> vecMapped;
    // The client's dotted form, so "::ffff:10.1.2.3" matches "10.1." too.
    char szDotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, vecAddr.data(), szDotted, sizeof szDotted) == nullptr) return false;
    return strncmp(szDotted, strEntry.c_str(), strEntry.size()) == 0;
  }
  (void)strAddr;
  const size_t iSlash = strEntry.find('/');
  std::vector<unsigned char> vecNet;
  if (!Parse_Address(strEntry.substr(0, iSlash), vecNet) || vecNet.size() != vecAddr.size()) {
    return false;
  }
  std::vector<unsigned char> vecMask(vecNet.size(), 0xff);
  if (iSlash != std::string::npos) {
    const std::string strMask = strEntry.substr(iSlash + 1);
    if (!strMask.empty() && strMask.find_first_not_of("0123456789") == std::string::npos &&
        strMask.size() <= 3) {
      const size_t nBits = static_cast<size_t>(atoi(strMask.c_str()));
      if (nBits > vecNet.size() * 8) return false;
      for (size_t i = 0; i < vecMask.size(); ++i) {
        const size_t nHere = nBits > i * 8 ? std::min<size_t>(8, nBits - i * 8) : 0;
        vecMask[i] = static_cast<unsigned char>(nHere == 0 ? 0 : (0xff << (8 - nHere)) & 0xff);
      }
    } else if (!Parse_Address(strMask, vecMask) || vecMask.size() != vecNet.size()) {
      return false;
    }
  }
  for (size_t i = 0; i < vecNet.size(); ++i) {
    if ((vecNet[i] & vecMask[i]) != (vecAddr[i] & vecMask[i])) return false;
  }
  return true;
}

// A host list with its EXCEPT parts: an entry before EXCEPT matches unless
// an entry after it does too.
bool Host_List_Matches(const std::vector<std::string> &vecList, const std::string &strAddr,
                       const std::vector<unsigned char> &vecAddr) {
  bool bMatched = false;
  bool bExcept = false;
  for (const std::string &strEntry : vecList) {
    if (strcasecmp(strEntry.c_str(), "EXCEPT") == 0) {
      if (!bMatched) return false;
      bExcept = true;
      continue;
    }
    const bool bHere = Host_Entry_Matches(strEntry, strAddr, vecAddr);
    if (bExcept && bHere) return false;
    if (!bExcept && bHere) bMatched = true;
  }
  return bMatched;
}

bool Inside(const std::string &strRoot, const char *pszPath) {
  if (strRoot == "/") return true;
  size_t cbRoot = strRoot.size();
  return strncmp(pszPath, strRoot.c_str(), cbRoot) == 0 &&
         (pszPath[cbRoot] == '\0' || pszPath[cbRoot] == '/');
}

// Samba's substitutions in the name of an included file, as it makes them
// when it reads the configuration for a client: %U the user, %G the user's
// primary group, %I and %m the client's address (a client that gives no
// machine name is known by its address); any other "%x" stays as written.
std::string Include_Name(const std::string &strValue, const Smb_Client &oClient) {
  std::string strOut;
  for (size_t i = 0; i < strValue.size(); ++i) {
    if (strValue[i] != '%' || i + 1 == strValue.size()) {
      strOut += strValue[i];
      continue;
    }
    switch (strValue[i + 1]) {
      case 'U':
        strOut += Lower_Text(oClient.strUser);
        break;
      case 'G':
        strOut += oClient.strPrimaryGroup;
        break;
      case 'I':
      case 'm':
        strOut += oClient.strAddr;
        break;
      default:
        strOut += strValue.substr(i, 2);
        break;
    }
    ++i;
  }
  // smbd works in "/", where a relative name is found.
  return !strOut.empty() && strOut[0] != '/' ? "/" + strOut : strOut;
}

// Reads a whole included file. 1 with its text, 0 when it does not exist,
// negative errno when it exists and cannot be read.
int Read_Included(const std::string &strPath, std::string &strText, struct stat *ptStat) {
  Fd_Owner oFile(open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (oFile.Get() < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -errno;
  if (fstat(oFile.Get(), ptStat) != 0) return -errno;
  if (!S_ISREG(ptStat->st_mode)) return -EINVAL;
  char szChunk[65536];
  for (;;) {
    ssize_t nRead = read(oFile.Get(), szChunk, sizeof(szChunk));
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead < 0) return -errno;
    if (nRead == 0) return 1;
    if (strText.size() + static_cast<size_t>(nRead) > kMaxSmbConfBytes) return -EFBIG;
    strText.append(szChunk, static_cast<size_t>(nRead));
  }
}

// One reading of the configuration: its sections so far and the section
// that the next parameter line goes to, which an included file shares with
// the file that includes it.
class Conf_Parser {
 public:
  explicit Conf_Parser(Smb_Conf_Reading &tReading) : m_tReading(tReading) {}

  std::vector<Smb_Share> vecParsed;
  Smb_Share oHomes;
  bool bHomes = false;

  const Smb_Share &Defaults() const { return m_oDefaults; }

  // Parses one file's text, iDepth includes deep; false when it (or a file
  // it includes) is malformed or cannot be read.
  bool Parse(const char *pData, size_t cbData, int iDepth);

 private:
  bool Include(const std::string &strValue, int iDepth);

  Smb_Conf_Reading &m_tReading;
  // As in Samba, the share-level parameters of [global] (and of the lines
  // before the first section) are the defaults of the shares that follow;
  // a share's own line wins. A share's path is always its own.
  Smb_Share m_oDefaults;
  Smb_Share *m_ptCurrent = &m_oDefaults;  // null in a section that is not a share
};

// Samba gives up past this depth of includes (a file that includes itself).
constexpr int kMaxIncludeDepth = 100;

bool Conf_Parser::Include(const std::string &strValue, int iDepth) {
  if (iDepth + 1 >= kMaxIncludeDepth) return false;
  // Samba's registry configuration is not read here.
  if (strcasecmp(strValue.c_str(), "registry") == 0 || strValue.empty()) return true;
  Smb_Conf_File tFile;
  tFile.strPath = Include_Name(strValue, m_tReading.oClient);
  std::string strText;
  const int iRead = Read_Included(tFile.strPath, strText, &tFile.tStat);
  if (iRead < 0) {
    m_tReading.strUnreadable = tFile.strPath;
    m_tReading.iUnreadable = -iRead;
    return false;
  }
  tFile.bExists = iRead == 1;
  m_tReading.vecFiles.push_back(tFile);
  return !tFile.bExists || Parse(strText.data(), strText.size(), iDepth + 1);
}

bool Conf_Parser::Parse(const char *pData, size_t cbData, int iDepth) {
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
      m_ptCurrent = nullptr;
      if (strcasecmp(strName.c_str(), "global") == 0) {
        m_ptCurrent = &m_oDefaults;
        continue;
      }
      if (Is_Special_Section(strName)) continue;
      if (strcasecmp(strName.c_str(), "homes") == 0) {
        if (!bHomes) {
          oHomes = m_oDefaults;
          oHomes.strName = "homes";
          oHomes.strPath.clear();
          oHomes.strRawPath.clear();
          bHomes = true;
        }
        m_ptCurrent = &oHomes;
        continue;
      }
      for (Smb_Share &oShare : vecParsed) {
        if (strcasecmp(oShare.strName.c_str(), strName.c_str()) == 0) m_ptCurrent = &oShare;
      }
      if (m_ptCurrent == nullptr) {
        vecParsed.push_back(m_oDefaults);
        m_ptCurrent = &vecParsed.back();
        m_ptCurrent->strName = strName;
        m_ptCurrent->strPath.clear();
        m_ptCurrent->strRawPath.clear();
      }
      continue;
    }

    size_t iEquals = strLine.find('=');
    if (iEquals == std::string::npos) continue;  // as Samba, ignored
    const std::string strValue = Trim(strLine.substr(iEquals + 1));
    // An include counts in any section, also one that is no share: the
    // sections it opens are the configuration's.
    if (Normal_Name(strLine.substr(0, iEquals)) == "include") {
      if (!Include(strValue, iDepth)) return false;
      continue;
    }
    if (m_ptCurrent == nullptr) continue;
    Set_Parameter(*m_ptCurrent, strLine.substr(0, iEquals), strValue);
  }
  return true;
}

}  // namespace

std::vector<std::string> Path_Components(const std::string &strPath) {
  std::vector<std::string> vecParts;
  size_t i = 0;
  while (i < strPath.size()) {
    size_t iEnd = strPath.find('/', i);
    if (iEnd == std::string::npos) iEnd = strPath.size();
    if (iEnd > i && !(iEnd - i == 1 && strPath[i] == '.')) {
      vecParts.push_back(strPath.substr(i, iEnd - i));
    }
    i = iEnd + 1;
  }
  return vecParts;
}

bool Parse_Smb_Conf(const char *pData, size_t cbData, std::vector<Smb_Share> &vecShares,
                    Smb_Share *ptHomes, bool *pbHomes, Smb_Conf_Reading *ptReading) {
  Smb_Conf_Reading tNoClient;
  Conf_Parser oParser(ptReading != nullptr ? *ptReading : tNoClient);
  if (!oParser.Parse(pData, cbData, 0)) return false;
  // A share switched off is not there at all. Samba's substitutions in a
  // path are made for the client; a path that needs a value the client
  // does not have is no usable path.
  std::vector<Smb_Share> vecAvailable;
  for (Smb_Share &oShare : oParser.vecParsed) {
    if (!oShare.bAvailable) continue;
    if (oShare.strRawPath.find('%') != std::string::npos) {
      oShare.strPath =
          Substitute_Share_Path(oShare.strRawPath, oShare.strName,
                                ptReading != nullptr ? ptReading->oClient : Smb_Client());
    }
    vecAvailable.push_back(std::move(oShare));
  }
  vecShares.swap(vecAvailable);
  if (ptHomes != nullptr && pbHomes != nullptr) {
    *pbHomes = oParser.bHomes && oParser.oHomes.bAvailable;
    if (*pbHomes) {
      *ptHomes = oParser.oHomes;
      ptHomes->bHomeBrowseable = oParser.Defaults().bBrowseable;
    }
  }
  return true;
}

const char *Smb_Conf_Path() {
  const char *pszPath = getenv("TEXT_EDITOR_SMB_CONF");
  return (pszPath != nullptr && *pszPath != '\0') ? pszPath : kDefaultSmbConf;
}

bool Load_Smb_Conf(std::vector<Smb_Share> &vecShares, Smb_Share *ptHomes, bool *pbHomes,
                   Smb_Conf_Reading *ptReading) {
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
  if (!bOk) return false;
  Smb_Conf_Reading tNoClient;
  Smb_Conf_Reading &tReading = ptReading != nullptr ? *ptReading : tNoClient;
  if (Parse_Smb_Conf(strText.data(), strText.size(), vecShares, ptHomes, pbHomes, &tReading)) {
    return true;
  }
  if (!tReading.strUnreadable.empty()) {
    Report_Setup_Fault(kFaultSmbConfUnreadable, tReading.strUnreadable.c_str(),
                       strerror(tReading.iUnreadable));
  }
  return false;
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

int Share_Privilege(const Smb_Share &oShare, const Smb_Client &oClient) {
  if (!Host_Allowed(oShare, oClient.strAddr)) return 3;
  const std::string &strShare = oShare.strName;
  if (In_List(oShare.vecInvalidUsers, strShare, oClient)) return 3;
  if (!oShare.vecValidUsers.empty() && !In_List(oShare.vecValidUsers, strShare, oClient)) {
    return 3;
  }
  if (In_List(oShare.vecWriteList, strShare, oClient)) return 2;
  if (In_List(oShare.vecReadList, strShare, oClient)) return 1;
  return oShare.bReadOnly ? 1 : 2;
}

int Share_Privilege(const Smb_Share &oShare, const std::string &strUser,
                    const std::vector<std::string> &vecGroups) {
  Smb_Client oClient;
  oClient.strUser = strUser;
  oClient.vecGroups = vecGroups;
  return Share_Privilege(oShare, oClient);
}

bool Home_Share(const Smb_Share &oHomes, const char *pName, size_t cbName, const char *pszUser,
                Smb_Share &oShare) {
  const std::string strName(pName, cbName);
  if (strName.empty() || memchr(pName, '/', cbName) != nullptr) return false;
  std::string strAccount;
  uid_t idUser = 0;
  std::string strHome;
  const std::string strLower = Lower_Text(strName);
  if (!Find_Passwd(strLower.c_str(), &strAccount, &idUser, nullptr, &strHome) &&
      !Find_Passwd(strName.c_str(), &strAccount, &idUser, nullptr, &strHome)) {
    return false;
  }
  if (idUser == 0) return false;
  oShare = oHomes;
  oShare.strName = strAccount;
  oShare.bBrowseable = oHomes.bHomeBrowseable;
  if (!oHomes.strRawPath.empty()) {
    Smb_Client oClient;
    oClient.strUser = pszUser != nullptr ? pszUser : "";
    oClient.strHome = strHome;
    oShare.strPath = Normal_Path(Substitute(oHomes.strRawPath, strAccount, oClient).c_str());
  } else {
    oShare.strPath = Normal_Path(strHome.c_str());
  }
  oShare.strRawPath.clear();
  return !oShare.strPath.empty() && oShare.strPath != "/";
}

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

bool Host_Allowed(const Smb_Share &oShare, const std::string &strAddr) {
  if (oShare.vecHostsAllow.empty() && oShare.vecHostsDeny.empty()) return true;
  std::vector<unsigned char> vecAddr;
  // Where a host rule applies, a client whose address cannot be read is
  // not let in: the rule could not be told.
  if (!Parse_Client_Address(strAddr, vecAddr)) return false;
  const bool bDenied = Host_List_Matches(oShare.vecHostsDeny, strAddr, vecAddr);
  // As Samba: the loopback address gets in unless it is denied and not
  // allowed as well.
  const bool bLoopback =
      (vecAddr.size() == 4 && vecAddr[0] == 127 && vecAddr[1] == 0 && vecAddr[2] == 0 &&
       vecAddr[3] == 1) ||
      (vecAddr.size() == 16 && vecAddr[15] == 1 &&
       std::all_of(vecAddr.begin(), vecAddr.end() - 1, [](unsigned char c) { return c == 0; }));
  if (bLoopback) return !bDenied || Host_List_Matches(oShare.vecHostsAllow, strAddr, vecAddr);
  if (oShare.vecHostsDeny.empty()) return Host_List_Matches(oShare.vecHostsAllow, strAddr, vecAddr);
  if (oShare.vecHostsAllow.empty()) return !bDenied;
  if (Host_List_Matches(oShare.vecHostsAllow, strAddr, vecAddr)) return true;
  return !bDenied;
}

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
    if (strPath.back() != '/') strPath += '/';
    strPath += vecComponents[i];
    if (strPath.size() >= cbAbsPath) return -ENAMETOOLONG;
  }
  if (strPath.size() >= cbAbsPath) return -ENAMETOOLONG;

  memcpy(szAbsPath, strPath.c_str(), strPath.size() + 1);
  if (piShareIndex != nullptr) *piShareIndex = static_cast<int>(ptShare - vecShares.data());
  return 0;
}

}  // namespace TEXT_EDITOR

// The Samba configuration reader: smb.conf and the files it includes,
// read into sections and their parameters. See smb_conf.h.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fd_owner.h"
#include "platform/linux/setup_notice.h"
#include "platform/linux/smb_conf.h"
#include "platform/linux/smb_conf_parts.h"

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

}  // namespace TEXT_EDITOR

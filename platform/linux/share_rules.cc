// Who may use a share, as Samba decides: the user lists (with their
// substitutions), groups and netgroups, hosts allow and hosts deny. See
// smb_conf.h.
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/smb_conf.h"
#include "platform/linux/smb_conf_parts.h"

namespace TEXT_EDITOR {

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

namespace {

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

}  // namespace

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

}  // namespace TEXT_EDITOR

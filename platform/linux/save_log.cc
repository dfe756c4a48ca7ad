// The saves' record in the system log. See platform/save_log.h.
//
// One line per save request, for example (after the syslog header):
//
//   text-editor[812]: save time=2027-01-04T04:10:00.123Z user="alice"
//     client="192.0.2.7" share="docs" bytes=12 encoding="ISO-8859-1"
//     road="rename" code=0 path="/docs/notes.txt" file="/volume1/docs/notes.txt"
//   text-editor[813]: save time=... road="rename" code=5034 message="-161"
//     reason="no space" step="fallocate" errno=28 error="No space left on device"
//     path=... file=...
//
// (each on one line). Every name from outside (the user, the address, the
// share, the encoding, the paths) is quoted, with '"' and '\' escaped and
// every byte that could end or rewrite a line (controls, DEL, C1 controls,
// U+2028 and U+2029, bytes that are not UTF-8) written as \xNN, so that no
// name can forge a line or a field. A field of something unknown is "-".
// The paths come last and are cut after kMaxNameBytes bytes (ending in
// "\..."), so that a log server that cuts long lines cuts a name, never the
// result.
#include "platform/save_log.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/cgi.h"
#include "platform/linux/reply_sink.h"
#include "platform/linux/request_context.h"

namespace TEXT_EDITOR {
namespace {

constexpr size_t kMaxNameBytes = 1024;
constexpr char kLogSocket[] = "/dev/log";

struct Facility_Name {
  const char *pszName;
  int idFacility;
};

const Facility_Name kFacilities[] = {
    {"authpriv", LOG_AUTHPRIV}, {"auth", LOG_AUTH},     {"daemon", LOG_DAEMON},
    {"user", LOG_USER},         {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2},     {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

// The facility TEXT_EDITOR_SAVE_LOG names (authpriv when unset or unknown),
// or -1 for "off". It is the process's own setting, never a request's.
int Configured_Facility() {
  const char *pszSetting = getenv("TEXT_EDITOR_SAVE_LOG");
  if (pszSetting == nullptr || *pszSetting == '\0') return LOG_AUTHPRIV;
  if (strcasecmp(pszSetting, "off") == 0) return -1;
  for (const Facility_Name &tName : kFacilities) {
    if (strcasecmp(pszSetting, tName.pszName) == 0) return tName.idFacility;
  }
  return LOG_AUTHPRIV;
}

// The length of the UTF-8 sequence at p (at most cb bytes) and its code
// point, or 0 when the bytes there are not one.
size_t Utf8_Sequence(const unsigned char *p, size_t cb, unsigned *puCode) {
  size_t cbSeq = 0;
  unsigned uMin = 0;
  if (p[0] >= 0xc2 && p[0] <= 0xdf) {
    cbSeq = 2;
    *puCode = p[0] & 0x1fu;
    uMin = 0x80;
  } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
    cbSeq = 3;
    *puCode = p[0] & 0x0fu;
    uMin = 0x800;
  } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
    cbSeq = 4;
    *puCode = p[0] & 0x07u;
    uMin = 0x10000;
  } else {
    return 0;
  }
  if (cbSeq > cb) return 0;
  for (size_t i = 1; i < cbSeq; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    *puCode = (*puCode << 6) | (p[i] & 0x3fu);
  }
  if (*puCode < uMin || *puCode > 0x10ffff || (*puCode >= 0xd800 && *puCode <= 0xdfff)) return 0;
  return cbSeq;
}

void Append_Hex(std::string &strLine, unsigned char c) {
  static const char kDigits[] = "0123456789abcdef";
  strLine += "\\x";
  strLine += kDigits[c >> 4];
  strLine += kDigits[c & 0x0f];
}

// Appends ` KEY="VALUE"`, escaped as the file's comment says; "-" for null.
void Append_Name(std::string &strLine, const char *pszKey, const char *pszValue) {
  strLine += ' ';
  strLine += pszKey;
  strLine += '=';
  if (pszValue == nullptr) {
    strLine += '-';
    return;
  }
  const size_t cbValue = strlen(pszValue);
  const size_t cbTaken = cbValue < kMaxNameBytes ? cbValue : kMaxNameBytes;
  const auto *p = reinterpret_cast<const unsigned char *>(pszValue);
  strLine += '"';
  for (size_t i = 0; i < cbTaken;) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      strLine += '\\';
      strLine += static_cast<char>(c);
      ++i;
    } else if (c >= 0x20 && c < 0x7f) {
      strLine += static_cast<char>(c);
      ++i;
    } else if (c < 0x80) {
      Append_Hex(strLine, c);
      ++i;
    } else {
      unsigned uCode = 0;
      const size_t cbSeq = Utf8_Sequence(p + i, cbTaken - i, &uCode);
      const bool bShown = cbSeq != 0 && uCode >= 0xa0 && uCode != 0x2028 && uCode != 0x2029;
      const size_t cbStep = cbSeq != 0 ? cbSeq : 1;
      for (size_t j = 0; j < cbStep; ++j) {
        if (bShown) {
          strLine += static_cast<char>(p[i + j]);
        } else {
          Append_Hex(strLine, p[i + j]);
        }
      }
      i += cbStep;
    }
  }
  if (cbTaken < cbValue) strLine += "\\...";
  strLine += '"';
}

void Append_Number(std::string &strLine, const char *pszKey, long long iValue) {
  strLine += ' ';
  strLine += pszKey;
  strLine += '=';
  strLine += std::to_string(iValue);
}

// The reply's code (0 for a success) and its message, read from the reply
// as it was written: the log tells what the client was told. -1 when the
// reply is none of the program's.
int Reply_Code(std::string &strMessage) {
  std::string_view strReply = Reply_Head();
  const size_t iBody = strReply.find("\r\n\r\n");
  if (iBody != std::string_view::npos) strReply.remove_prefix(iBody + 4);
  if (strReply.rfind("{ \"success\": true", 0) == 0) return 0;
  static const char kCode[] = "\"error_code\": ";
  const size_t iCode = strReply.find(kCode);
  if (iCode == std::string_view::npos) return -1;
  const std::string strDigits(strReply.substr(iCode + sizeof kCode - 1, 8));
  const int iReplyCode = atoi(strDigits.c_str());
  static const char kMessage[] = "\"error_msg\": \"";
  const size_t iMessage = strReply.find(kMessage);
  if (iMessage != std::string_view::npos) {
    const std::string_view strRest = strReply.substr(iMessage + sizeof kMessage - 1);
    strMessage = std::string(strRest.substr(0, strRest.find('"')));
  }
  return iReplyCode;
}

// The present time as 2027-01-04T04:10:00.123Z.
std::string Time_Text() {
  struct timespec tNow {};
  clock_gettime(CLOCK_REALTIME, &tNow);
  struct tm tUtc {};
  gmtime_r(&tNow.tv_sec, &tUtc);
  char szTime[64];
  snprintf(szTime, sizeof szTime, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tUtc.tm_year + 1900,
           tUtc.tm_mon + 1, tUtc.tm_mday, tUtc.tm_hour, tUtc.tm_min, tUtc.tm_sec,
           static_cast<int>(tNow.tv_nsec / 1000000));
  return szTime;
}

// Sends one line to /dev/log as syslog(3) does ("<PRI>Mmm dd hh:mm:ss
// text-editor[PID]: LINE", the local time), but never waits: a log daemon
// that does not keep up loses the line, and never holds the reply of a save
// that is done. Nothing stays open.
void Send_To_Syslog(int iPriority, const std::string &strLine) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  struct sockaddr_un tAddr {};
  tAddr.sun_family = AF_UNIX;
  memcpy(tAddr.sun_path, kLogSocket, sizeof kLogSocket);
  if (connect(fd, reinterpret_cast<const struct sockaddr *>(&tAddr), sizeof tAddr) == 0) {
    const time_t tNow = time(nullptr);
    struct tm tLocal {};
    localtime_r(&tNow, &tLocal);
    char szStamp[32];
    if (strftime(szStamp, sizeof szStamp, "%h %e %T", &tLocal) == 0) szStamp[0] = '\0';
    char szHead[96];
    snprintf(szHead, sizeof szHead, "<%d>%s text-editor[%d]: ", iPriority, szStamp,
             static_cast<int>(getpid()));
    const std::string strDatagram = szHead + strLine;
    (void)!send(fd, strDatagram.data(), strDatagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  close(fd);
}

}  // namespace
}  // namespace TEXT_EDITOR

void Kestrix_Save_Log_Road(const char *pszRoad, size_t cbText) {
  TEXT_EDITOR::Save_Notes &oNotes = TEXT_EDITOR::Current_Context().Notes();
  oNotes.strRoad = pszRoad != nullptr ? pszRoad : "";
  oNotes.cbText = cbText;
}

void Kestrix_Save_Log_Failure(const char *pszStep, int iErrno) {
  TEXT_EDITOR::Save_Notes &oNotes = TEXT_EDITOR::Current_Context().Notes();
  if (!oNotes.strStep.empty() || pszStep == nullptr) return;
  oNotes.strStep = pszStep;
  oNotes.iErrno = iErrno;
}

void Kestrix_Save_Log_Reason(const char *pszReason) {
  TEXT_EDITOR::Current_Context().Notes().strReason = pszReason != nullptr ? pszReason : "";
}

void Kestrix_Save_Log(const char *pszFile) {
  using namespace TEXT_EDITOR;
  const int idFacility = Configured_Facility();
  if (idFacility < 0) return;
  const int iSavedErrno = errno;
  try {
    Request_Context &oContext = Current_Context();
    const Save_Notes &oNotes = oContext.Notes();
    const Share_Config &oConfig = oContext.Config();
    const char *pszShare = nullptr;
    if (oConfig.iRequestShare >= 0 &&
        static_cast<size_t>(oConfig.iRequestShare) < oConfig.vecShares.size()) {
      pszShare = oConfig.vecShares[static_cast<size_t>(oConfig.iRequestShare)].strName.c_str();
    }
    const char *pszUser = Kestrix_Cgi_Get_User();
    std::string strMessage;
    const int iCode = Reply_Code(strMessage);

    std::string strLine = "save time=" + Time_Text();
    Append_Name(strLine, "user", pszUser != nullptr && *pszUser != '\0' ? pszUser : nullptr);
    Append_Name(strLine, "client", Kestrix_Cgi_Get_Remote_Addr());
    Append_Name(strLine, "share", pszShare);
    if (oNotes.strRoad.empty()) {
      strLine += " bytes=-";
    } else {
      Append_Number(strLine, "bytes", static_cast<long long>(oNotes.cbText));
    }
    Append_Name(strLine, "encoding", Kestrix_Cgi_Get_Param("encoding"));
    Append_Name(strLine, "road", oNotes.strRoad.empty() ? nullptr : oNotes.strRoad.c_str());
    Append_Number(strLine, "code", iCode);
    if (!strMessage.empty()) Append_Name(strLine, "message", strMessage.c_str());
    if (iCode != 0 && !oNotes.strReason.empty()) {
      Append_Name(strLine, "reason", oNotes.strReason.c_str());
    }
    // A step that failed on the way to a save that succeeded is no cause.
    if (iCode != 0 && !oNotes.strStep.empty()) {
      Append_Name(strLine, "step", oNotes.strStep.c_str());
      Append_Number(strLine, "errno", oNotes.iErrno);
      if (oNotes.iErrno != 0) Append_Name(strLine, "error", strerror(oNotes.iErrno));
    }
    Append_Name(strLine, "path", Kestrix_Cgi_Get_Param("file_path"));
    Append_Name(strLine, "file", pszFile != nullptr && *pszFile != '\0' ? pszFile : nullptr);

    Send_To_Syslog(idFacility | (iCode == 0 ? LOG_INFO : LOG_NOTICE), strLine);
  } catch (const std::bad_alloc &) {
    // No memory for the line: the save's reply is out, and stands.
  }
  errno = iSavedErrno;
}

// Set-up faults, told to the administrator. See setup_notice.h.
#include "platform/linux/setup_notice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace TEXT_EDITOR {

namespace {

constexpr const char kProgram[] = "txt_editor.cgi";

// One line in one write, so that lines of concurrent requests do not mix.
// A second place for the lines, beside standard error: the FastCGI stderr
// stream of the request that the responder serves, which the web server
// writes to its error log.
Notice_Sink &Second_Sink() {
  static Notice_Sink oSink;
  return oSink;
}

void Write_Line(const char *pszLine, size_t cbLine) {
  const Notice_Sink &oSecond = Second_Sink();
  if (oSecond.pfnWrite != nullptr) oSecond.pfnWrite(oSecond.pContext, pszLine, cbLine);
  while (cbLine > 0) {
    ssize_t nWritten = write(STDERR_FILENO, pszLine, cbLine);
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten <= 0) return;
    pszLine += nWritten;
    cbLine -= static_cast<size_t>(nWritten);
  }
}

// Copies a text for the line with control characters shown as '?', so that
// a path cannot break the log's line structure.
void Printable(const char *pszText, char *pszOut, size_t cbOut) {
  size_t i = 0;
  for (; pszText != nullptr && pszText[i] != '\0' && i + 1 < cbOut; ++i) {
    unsigned char c = static_cast<unsigned char>(pszText[i]);
    pszOut[i] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  pszOut[i] = '\0';
}

// The faults already told in this process, one bit each.
unsigned &Reported() {
  static unsigned nReported = 0;
  return nReported;
}

bool First_Report(unsigned nBit) {
  unsigned &nReported = Reported();
  if ((nReported & nBit) != 0) return false;
  nReported |= nBit;
  return true;
}

// The volume whose missing temporary folder was told last, so that a request
// (which touches one volume) tells it once, and another volume is told too.
int &Volume_Told() {
  static int idVolume = 0;
  return idVolume;
}

}  // namespace

void Set_Notice_Sink(const Notice_Sink &oSink) { Second_Sink() = oSink; }

void Report_Setup_Fault(Setup_Fault eFault, const char *pszDetail, const char *pszReason) {
  if (!First_Report(1u << eFault)) return;
  char szLine[1024];
  int cbLine = 0;
  switch (eFault) {
    case kFaultNotRoot:
      cbLine =
          snprintf(szLine, sizeof szLine,
                   "%s: not running as root (uid %u): it cannot take on the caller's "
                   "identity, so every open answers 5052 \"pid\" and every save 5034 \"-161\"; "
                   "start it as root: the text-editor.service responder, or a CGI run as root\n",
                   kProgram, static_cast<unsigned>(geteuid()));
      break;
    case kFaultSmbConfUnreadable: {
      char szPath[512];
      Printable(pszDetail, szPath, sizeof szPath);
      cbLine = snprintf(szLine, sizeof szLine,
                        "%s: cannot read the share configuration %s (%s), so every path "
                        "answers 5052 \"abs path\"; set TEXT_EDITOR_SMB_CONF (the "
                        "text-editor.service unit's Environment=, or the web server's "
                        "configuration for a CGI) to the smb.conf that lists the shares\n",
                        kProgram, szPath, pszReason != nullptr ? pszReason : "unknown error");
      break;
    }
  }
  if (cbLine <= 0) return;
  Write_Line(szLine, static_cast<size_t>(cbLine) < sizeof szLine ? static_cast<size_t>(cbLine)
                                                                 : sizeof szLine - 1);
}

void Check_Volume_Temp_Folder(int idVol) {
  if (idVol < 1) return;
  char szFolder[64];
  snprintf(szFolder, sizeof szFolder, "/volume%d/.@tmp", idVol);
  struct stat tStat;
  if (lstat(szFolder, &tStat) == 0) {
    if (S_ISDIR(tStat.st_mode)) return;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return;  // not for this identity to see
  }
  if (Volume_Told() == idVol) return;
  Volume_Told() = idVol;
  char szLine[512];
  int cbLine = snprintf(szLine, sizeof szLine,
                        "%s: %s is missing or not a folder, so saves through a temporary file "
                        "on /volume%d fail; make it: mkdir -m 1777 %s\n",
                        kProgram, szFolder, idVol, szFolder);
  if (cbLine > 0 && static_cast<size_t>(cbLine) < sizeof szLine) {
    Write_Line(szLine, static_cast<size_t>(cbLine));
  }
}

}  // namespace TEXT_EDITOR

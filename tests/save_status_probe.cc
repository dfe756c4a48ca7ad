// A save made as the program's save makes it, for the status test: run as
// root in the sandbox (with the fault-injection library preloaded), it
// saves argv[3] to the absolute path argv[2] as the user argv[1], with
// keep_permission when argv[4] is "keep" (argv[4] may also be the program
// path that the sandbox appends), and prints the save's status:
// "<result> <errno> <step>".
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/status.h"
#include "text-editor/content_writer.h"

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s USER PATH TEXT [keep]\n", argv[0]);
    return 2;
  }
  TEXT_EDITOR::Save_Order tOrder;
  tOrder.idAuthType = 1;
  tOrder.pszUser = argv[1];
  tOrder.pszFile = argv[2];
  tOrder.strContent = argv[3];
  tOrder.bKeepOwnMode = argc > 4 && strcmp(argv[4], "keep") == 0;
  TEXT_EDITOR::Status tStatus;
  std::string strVersion;
  const int iResult = TEXT_EDITOR::Save_Text(tOrder, tStatus, strVersion);
  const char *pszStep = TEXT_EDITOR::Save_Step_Name(tStatus.eStep);
  printf("%d %d %s\n", iResult, tStatus.iErrno, *pszStep != '\0' ? pszStep : "none");
  return iResult == tStatus.iResult ? 0 : 1;
}

/* A library that shows it was loaded: its constructor writes the process's
 * ids into the file that TEXT_EDITOR_MARKER names. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void Mark_Loaded(void) {
  const char *pszPath = getenv("TEXT_EDITOR_MARKER");
  if (pszPath == NULL) return;
  char szLine[64];
  int cbLine = snprintf(szLine, sizeof szLine, "uid=%d euid=%d\n", (int)getuid(), (int)geteuid());
  int fd = open(pszPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  if (write(fd, szLine, (size_t)cbLine) < 0) {
  }
  close(fd);
}

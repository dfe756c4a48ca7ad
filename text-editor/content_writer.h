// The writer of a save: the text stored in place or through a temporary
// file renamed over the target. Result codes as in content_operator.h.
#ifndef TEXT_EDITOR_CONTENT_WRITER_H_
#define TEXT_EDITOR_CONTENT_WRITER_H_

#include <string>
#include <string_view>

#include "platform/status.h"
#include "text-editor/content_operator.h"

// Stores strContent at pszFile as pszUser: in place when bKeepOwnMode is set
// and the target is an existing regular file, else through a temporary file
// renamed over the target. Save_Text with that order and no version.
int Write_Content_File(int idAuthType, const char *pszUser, bool bKeepOwnMode, const char *pszFile,
                       std::string_view strContent);

namespace TEXT_EDITOR {

// What a save is asked to do: as the arguments of Write_Content_File, and
// a version the target must have.
struct Save_Order {
  int idAuthType = 0;
  const char *pszUser = nullptr;
  bool bKeepOwnMode = false;
  const char *pszFile = nullptr;
  std::string_view strContent;
  const char *pszVersion = nullptr;  // null: whatever the target holds
};

// The save of tOrder, as Write_Content_File makes it; the result code is
// returned and is tStatus.iResult, which also tells the errno behind a
// failure and the step at which it failed.
//
// With pszVersion, only while the target has that version, where "" means
// that no file is there: otherwise nothing is written and the result is
// kResultChanged. The check and the replacement are one step against the
// program's other saves, which lock the target while they replace it.
// strVersion receives the target's new version after a success, and its
// present version ("" when there is none) with kResultChanged.
//
// An existing file is then replaced or rewritten only while no other
// process has it open for writing, as the kernel tells through a read
// lease: otherwise nothing is written and the result is kResultInUse, with
// strVersion the file's version. The lease is held until the new file has
// the name (on the in-place road, until just before the program's own open
// for writing). Where the file system grants no leases the save goes on
// and says so on standard error.
int Save_Text(const Save_Order &tOrder, Status &tStatus, std::string &strVersion);

// Whether pszName is the name a save gives its temporary file in the
// target's own folder (".text_editor." and six letters or digits).
bool Is_Save_Temp_Name(const char *pszName);

}  // namespace TEXT_EDITOR

#endif  // TEXT_EDITOR_CONTENT_WRITER_H_

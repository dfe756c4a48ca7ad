// The entries of a share's folder, as a file browser shows them.
#ifndef TEXT_EDITOR_FOLDER_LIST_H_
#define TEXT_EDITOR_FOLDER_LIST_H_

#include <cstddef>
#include <string>
#include <vector>

namespace TEXT_EDITOR {

// The most entries a listing holds.
constexpr size_t kMaxListEntries = 10000;

struct Folder_Entry {
  std::string strName;
  bool bFolder = false;  // else a regular file
  long long cbSize = 0;
  long long tMtime = 0;  // seconds since the epoch
  // The user may save over the file, or make files in the folder.
  bool bWritable = false;
  // The share marks it hidden ("hide dot files", "hide files").
  bool bHidden = false;
  // A symbolic link that the request's budget of walking steps no longer
  // let the listing follow: what it leads to is not known (size 0, the
  // link's own time, not writable).
  bool bNotFollowed = false;
};

// Lists the folder at pszAbsPath, an absolute path that a share holds,
// reached beneath the share's folder with the process's present identity
// (the user's), as the reader reaches a file. Folders come first, then
// files, each sorted by name (byte order), at most kMaxListEntries of them;
// *pbTruncated tells whether more were left out. Left out as well: the
// volumes' own folders (".@tmp", ".@uploads"), a save's temporary files
// beside their targets (".text_editor.XXXXXX"), names the share's "veto
// files" hide, names that are not UTF-8,
// entries that are neither regular files nor folders, and symbolic links
// that lead outside the share or nowhere (one that stays inside is listed
// as what it leads to, under its own name). bShareWritable: the share lets
// the user write; without it no entry is writable. *pnNotText counts the
// names left out for not being UTF-8 (a vetoed or hidden one not counted),
// so that a file browser can say that some are not shown. 0, or a negative
// errno: what the walk to the folder or its reading gives (-EACCES for a
// folder the user may not read or pass through, -ENOTDIR for a file,
// -ENOENT for nothing there).
int List_Folder(const char *pszAbsPath, bool bShareWritable, std::vector<Folder_Entry> &vecEntries,
                bool *pbTruncated, size_t *pnNotText);

}  // namespace TEXT_EDITOR

#endif  // TEXT_EDITOR_FOLDER_LIST_H_

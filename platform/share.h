// Shared folders: the share list, the share that holds a path, and the
// resolution of virtual paths.
#ifndef PLATFORM_SHARE_H_
#define PLATFORM_SHARE_H_

typedef struct _T_STR_SECT_NODE *PT_STR_SECT_NODE;

typedef struct _T_SMB_SHARE {
  struct _T_SMB_SHARE *ptNext;
  char *pszName;
  char *pszPath;
  unsigned int bEnableAcl : 2;
  unsigned int bBrowseable : 1;  // listed among the shares ("browseable")
} T_SMB_SHARE, *PT_SMB_SHARE;

// Every share of the Samba configuration ($TEXT_EDITOR_SMB_CONF, else
// /etc/samba/smb.conf) in file order, through pptShareList (null for none);
// bEnableAcl is set for a share with "inherit acls = yes". The other
// arguments are not used. Negative when the file cannot be read or is
// malformed, with nothing to release.
// The flags the program passes: every share, with its path and ACL mode.
constexpr int kShareListAll = 0x0B000F4F;
int Get_Samba_Share_List(int idFlags, const char *pszShareName, int iLimit, int bWithAcl,
                         PT_STR_SECT_NODE ptSection, PT_SMB_SHARE *pptShareList);
void Release_Share_List(PT_SMB_SHARE ptShareList);

// The name of the share that holds the directory pszDir, NUL-terminated in
// szShareName. Negative on failure.
int Get_Share_Name_From_Path(int idFlags, const char *pszDir, int cbShareName, char *szShareName);

// Whether the share that governs the folder pszDir hides the entry pszName
// (one path component) from its users ("veto files"): 1 when it does, 0
// when it does not or no share governs the folder.
int Is_Share_Hidden_Name(const char *pszDir, const char *pszName);

// Whether a listing of the folder pszDir marks the entry pszName hidden, as
// Samba gives it the hidden attribute ("hide dot files", "hide files" of the
// share that governs the folder): 1 when it does, else 0.
int Is_Share_Marked_Hidden(const char *pszDir, const char *pszName);

// Resolves "/<share>/<path in the share>" to an absolute path in szAbsPath
// (cbAbsPath bytes): the share's path joined with the rest, the share name
// matched without case, empty and "." components dropped; a share name
// alone gives the share's folder. Negative for a ".." component, a path
// without a share name, an unknown share, a result that does not fit, or a
// path whose existing part, its symbolic links followed, lies outside the
// share's path: a virtual path never leads outside its share.
int Kestrix_Virtual_Path_To_Absolute_Path(int idFlags, const char *pszVirtual, int cbAbsPath,
                                          char *szAbsPath, int *piShareIndex);

#endif  // PLATFORM_SHARE_H_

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
} T_SMB_SHARE, *PT_SMB_SHARE;

// Every share in configuration order, through pptShareList (null for none).
// Negative on failure, with nothing to release.
int Get_Samba_Share_List(int idFlags, const char *pszShareName, int iLimit, int bWithAcl,
                         PT_STR_SECT_NODE ptSection, PT_SMB_SHARE *pptShareList);
void Release_Share_List(PT_SMB_SHARE ptShareList);

// The name of the share that holds the directory pszDir, NUL-terminated in
// szShareName. Negative on failure.
int Get_Share_Name_From_Path(int idFlags, const char *pszDir, int cbShareName,
                             char *szShareName);

// Resolves "/<share>/<path in the share>" to an absolute path in szAbsPath.
// Negative on failure; a virtual path never leads outside its share.
int Kestrix_Virtual_Path_To_Absolute_Path(int idFlags, const char *pszVirtual, int cbAbsPath,
                                          char *szAbsPath, int *piShareIndex);

#endif  // PLATFORM_SHARE_H_

// act=list: the shares a user may use, or the entries of one folder, each
// with whether the user may write to it.
#include <cstring>
#include <string>
#include <vector>

#include "platform/access.h"
#include "platform/cgi.h"
#include "platform/json.h"
#include "platform/reply.h"
#include "platform/share.h"
#include "text-editor/action.h"
#include "text-editor/content_operator.h"
#include "text-editor/folder_list.h"

using std::string;

namespace TXT_EDITOR_CGI {

namespace {

// Owns the platform's share list.
struct Share_List_Owner {
  Share_List_Owner() = default;
  ~Share_List_Owner() {
    if (ptList != nullptr) Release_Share_List(ptList);
  }
  Share_List_Owner(const Share_List_Owner &) = delete;
  Share_List_Owner &operator=(const Share_List_Owner &) = delete;
  PT_SMB_SHARE ptList = nullptr;
};

// Appends a new object with a "name" member to ptArray; null when memory
// runs out.
PT_JSON Append_Named(PT_JSON ptArray, const char *pszName) {
  RAIIful_Json ojItem;
  ojItem.ptr = Json_Dict_Init();
  if (ojItem.ptr == nullptr) return nullptr;
  Json_Dict_Add_Str(ojItem.ptr, "name", pszName);
  PT_JSON ptItem = ojItem.ptr;
  ojItem.ptr = nullptr;
  return Json_Array_Append(ptArray, ptItem) == 0 ? ptItem : nullptr;
}

// Prints the reply that ojResponse holds, or 5402 when it could not be made
// whole.
void Reply_Json(const RAIIful_Json &ojResponse) {
  const char *pszText = ojResponse.ptr == nullptr ? nullptr : Json_To_String(ojResponse.ptr);
  if (pszText == nullptr) {
    Reply_Code(kErrMemory);
    return;
  }
  Kestrix_Reply_Write(pszText, strlen(pszText));
}

// Starts the reply {"success":true,"<pszKey>":[...]} of act=list in
// ojResponse and gives its array, once what it lists was found (iFound, a
// result code). Null, with the reply answered, when iFound is a failure or
// an object cannot be made.
PT_JSON Start_List_Reply(int iFound, RAIIful_Json &ojResponse, const char *pszKey) {
  if (iFound < 0) {
    Reply_Failure(iFound, kReadCodes);
    return nullptr;
  }
  ojResponse.ptr = Json_Dict_Init();
  if (ojResponse.ptr == nullptr) {
    Reply_Code(kErrMemory);
    return nullptr;
  }
  Json_Dict_Add_Bool(ojResponse.ptr, "success", 1);
  PT_JSON ptArray = Json_Array_Init();
  if (Json_Dict_Add_Json(ojResponse.ptr, pszKey, ptArray) != 0) {
    Reply_Code(kErrMemory);
    return nullptr;
  }
  return ptArray;
}

// act=list without file_path: {"success":true,"shares":[{"name":N,
// "writable":B},...]}, the shares this user may use, in the configuration's
// order. Each is resolved and judged as an open of it would be.
void Reply_Share_List() {
  // The user's home, when the configuration serves one under the user's
  // name, is a share once a request names it; this one names it first.
  const string strHome = string("/") + Kestrix_Cgi_Get_User();
  char szHome[kPathRoom] = {0};
  (void)Kestrix_Virtual_Path_To_Absolute_Path(0, strHome.c_str(), kPathRoom, szHome, nullptr);
  Share_List_Owner oShares;
  int iRet = Get_Samba_Share_List(kShareListAll, nullptr, -1, 1, nullptr, &oShares.ptList);
  RAIIful_Json ojResponse;
  PT_JSON ptShares = Start_List_Reply(iRet, ojResponse, "shares");
  if (ptShares == nullptr) return;
  for (PT_SMB_SHARE ptShare = oShares.ptList; ptShare != nullptr; ptShare = ptShare->ptNext) {
    const char *pszName = ptShare->pszName;
    if (strchr(pszName, '/') != nullptr || !TEXT_EDITOR::Is_Utf8(pszName, strlen(pszName))) {
      continue;  // no request could name it
    }
    // An unbrowseable share is not listed; a request may still name it.
    if (ptShare->bBrowseable == 0) continue;
    const string strVirtual = string("/") + pszName;
    Request_Target tShare;
    tShare.pszFile = strVirtual.c_str();
    if (!Resolve_Target(tShare) || !May_Use_Share(tShare)) continue;
    PT_JSON ptItem = Append_Named(ptShares, pszName);
    if (ptItem == nullptr) {
      Reply_Code(kErrMemory);
      return;
    }
    Json_Dict_Add_Bool(ptItem, "writable",
                       tShare.iSharePermission == SHARE_PRIV_READ_WRITE ? 1 : 0);
  }
  Reply_Json(ojResponse);
}

// act=list with a folder's file_path: {"success":true,"entries":[{"name":N,
// "type":"folder"|"file"|"link","size":S,"mtime":T,"writable":B},...] ("link":
// a symbolic link past the request's budget of walking steps, not followed),
// "truncated":B}, then "not_text":N only when N names were left out for not
// being UTF-8. The path is resolved and the share's privilege checked as
// for an open (by the preamble); then, as the user, the folder is read
// beneath its share.
void Reply_Folder_List(const char *szAbsPath, int iSharePermission) {
  std::vector<TEXT_EDITOR::Folder_Entry> vecEntries;
  bool bTruncated = false;
  size_t nNotText = 0;
  int iList = TEXT_EDITOR::List_Folder(szAbsPath, iSharePermission == SHARE_PRIV_READ_WRITE,
                                       vecEntries, &bTruncated, &nNotText);
  RAIIful_Json ojResponse;
  PT_JSON ptEntries = Start_List_Reply(iList, ojResponse, "entries");
  if (ptEntries == nullptr) return;
  for (const TEXT_EDITOR::Folder_Entry &tEntry : vecEntries) {
    PT_JSON ptItem = Append_Named(ptEntries, tEntry.strName.c_str());
    if (ptItem == nullptr) {
      Reply_Code(kErrMemory);
      return;
    }
    Json_Dict_Add_Str(ptItem, "type",
                      tEntry.bNotFollowed ? "link" : (tEntry.bFolder ? "folder" : "file"));
    Json_Dict_Add_Int64(ptItem, "size", tEntry.cbSize);
    Json_Dict_Add_Int64(ptItem, "mtime", tEntry.tMtime);
    Json_Dict_Add_Bool(ptItem, "writable", tEntry.bWritable ? 1 : 0);
    // Only an entry the share marks hidden says so.
    if (tEntry.bHidden) Json_Dict_Add_Bool(ptItem, "hidden", 1);
  }
  Json_Dict_Add_Bool(ojResponse.ptr, "truncated", bTruncated ? 1 : 0);
  if (nNotText > 0)
    Json_Dict_Add_Int64(ojResponse.ptr, "not_text", static_cast<long long>(nNotText));
  Reply_Json(ojResponse);
}

}  // namespace

// act=list: the shares this user may use, or the entries of a folder.
void Cgi_List_Folder(Request_Target &tTarget) {
  if (tTarget.pszFile == nullptr) {
    Reply_Share_List();
  } else {
    Reply_Folder_List(tTarget.szAbsPath, tTarget.iSharePermission);
  }
}

}  // namespace TXT_EDITOR_CGI

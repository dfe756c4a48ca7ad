// The JSON object builder over json-c.
#include "platform/json.h"

#include <json-c/json.h>
#include <json-c/printbuf.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/bytes.h"

namespace {

// The bytes json-c's string writer escapes in the form Json_To_String asks
// for (slashes not escaped): control characters, '"' and '\\'.
inline bool Needs_Escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of the 8 bytes at p is one that Needs_Escape (or '/' when
// slashes are escaped) names.
inline bool Word_Needs_Escape(const char *p, bool bEscapeSlash) {
  using namespace TEXT_EDITOR;
  const uint64_t nWord = Load_Word(p);
  uint64_t nMarks =
      Zero_Bytes(nWord & (kWordOnes * 0xE0)) | Bytes_Equal(nWord, '"') | Bytes_Equal(nWord, '\\');
  if (bEscapeSlash) nMarks |= Bytes_Equal(nWord, '/');
  return nMarks != 0;
}

// Appends bytes to the buffer; false when it cannot grow.
inline bool Append(printbuf *ptBuf, const char *pData, size_t cbData) {
  return cbData <= static_cast<size_t>(INT_MAX) &&
         printbuf_memappend(ptBuf, pData, static_cast<int>(cbData)) >= 0;
}

// Writes a JSON string as json-c's own writer does, but copies each run of
// bytes that need no escape in one piece instead of byte by byte. False when
// the buffer cannot grow: the text is then incomplete and must not be used.
bool Write_Escaped(const char *pszText, size_t cbText, printbuf *ptBuf, int iFlags) {
  const bool bEscapeSlash = (iFlags & JSON_C_TO_STRING_NOSLASHESCAPE) == 0;
  // Room for the whole text and its quotes at once: the buffer would else
  // grow by doubling, copying a large text several times over.
  const int bposStart = ptBuf->bpos;
  if (cbText < static_cast<size_t>(INT_MAX - bposStart - 2) &&
      printbuf_memset(ptBuf, -1, 0, static_cast<int>(cbText) + 2) >= 0) {
    ptBuf->bpos = bposStart;
    ptBuf->buf[bposStart] = '\0';
  }
  if (!Append(ptBuf, "\"", 1)) return false;
  size_t idxRun = 0;
  for (size_t i = 0; i < cbText; ++i) {
    // Eight bytes at a time past text that needs no escape.
    while (cbText - i >= 8 && !Word_Needs_Escape(pszText + i, bEscapeSlash)) i += 8;
    if (i >= cbText) break;
    const unsigned char c = static_cast<unsigned char>(pszText[i]);
    if (!Needs_Escape(c) && !(bEscapeSlash && c == '/')) continue;
    if (i > idxRun && !Append(ptBuf, pszText + idxRun, i - idxRun)) return false;
    char szEscape[8];
    size_t cbEscape = 2;
    switch (c) {
      case '\b':
        memcpy(szEscape, "\\b", 3);
        break;
      case '\n':
        memcpy(szEscape, "\\n", 3);
        break;
      case '\r':
        memcpy(szEscape, "\\r", 3);
        break;
      case '\t':
        memcpy(szEscape, "\\t", 3);
        break;
      case '\f':
        memcpy(szEscape, "\\f", 3);
        break;
      case '"':
        memcpy(szEscape, "\\\"", 3);
        break;
      case '\\':
        memcpy(szEscape, "\\\\", 3);
        break;
      case '/':
        memcpy(szEscape, "\\/", 3);
        break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        memcpy(szEscape, "\\u00", 4);
        szEscape[4] = kHex[c >> 4];
        szEscape[5] = kHex[c & 15];
        cbEscape = 6;
        break;
      }
    }
    if (!Append(ptBuf, szEscape, cbEscape)) return false;
    idxRun = i + 1;
  }
  if (cbText > idxRun && !Append(ptBuf, pszText + idxRun, cbText - idxRun)) return false;
  return Append(ptBuf, "\"", 1);
}

int Write_String_Value(json_object *ptValue, printbuf *ptBuf, int /*iLevel*/, int iFlags) {
  const char *pszText = json_object_get_string(ptValue);
  const size_t cbText = static_cast<size_t>(json_object_get_string_len(ptValue));
  return Write_Escaped(pszText, cbText, ptBuf, iFlags) ? 0 : -1;
}

// The user data of an object that lost a member for lack of memory: its text
// would be a reply without that member, so it has none.
const char kIncomplete[] = "incomplete";

int Write_Object(json_object *ptObject, printbuf *ptBuf, int iLevel, int iFlags);

// Writes one value of the kinds the builder makes: null, a string, a
// boolean, an integer, an array or an object.
int Write_Value(json_object *ptValue, printbuf *ptBuf, int iLevel, int iFlags) {
  if (ptValue == nullptr) return Append(ptBuf, "null", 4) ? 0 : -1;
  switch (json_object_get_type(ptValue)) {
    case json_type_string:
      return Write_String_Value(ptValue, ptBuf, iLevel, iFlags);
    case json_type_boolean: {
      const bool bValue = json_object_get_boolean(ptValue) != 0;
      return Append(ptBuf, bValue ? "true" : "false", bValue ? 4 : 5) ? 0 : -1;
    }
    case json_type_int: {
      char szNumber[24];
      const int cbNumber = snprintf(szNumber, sizeof szNumber, "%lld",
                                    static_cast<long long>(json_object_get_int64(ptValue)));
      return cbNumber > 0 && Append(ptBuf, szNumber, static_cast<size_t>(cbNumber)) ? 0 : -1;
    }
    case json_type_array: {
      if (!Append(ptBuf, "[", 1)) return -1;
      const size_t nItems = json_object_array_length(ptValue);
      for (size_t i = 0; i < nItems; ++i) {
        if (i > 0 && !Append(ptBuf, ",", 1)) return -1;
        if (Write_Value(json_object_array_get_idx(ptValue, i), ptBuf, iLevel + 1, iFlags) < 0) {
          return -1;
        }
      }
      return Append(ptBuf, "]", 1) ? 0 : -1;
    }
    case json_type_object:
      return Write_Object(ptValue, ptBuf, iLevel, iFlags);
    default:
      return -1;  // no other kind of value is ever added
  }
}

// Writes an object in json-c's plain form ({"key":value,...}, members in the
// order they were added), the form Json_To_String asks for. Unlike json-c's
// own object writer, it fails as soon as one piece cannot be written, so a
// cut or emptied member never reaches a reply.
int Write_Object(json_object *ptObject, printbuf *ptBuf, int iLevel, int iFlags) {
  if (json_object_get_userdata(ptObject) == kIncomplete) return -1;
  if (!Append(ptBuf, "{", 1)) return -1;
  bool bFirst = true;
  json_object_object_foreach(ptObject, pszKey, ptValue) {
    if (!bFirst && !Append(ptBuf, ",", 1)) return -1;
    bFirst = false;
    if (!Write_Escaped(pszKey, strlen(pszKey), ptBuf, iFlags) || !Append(ptBuf, ":", 1)) return -1;
    if (Write_Value(ptValue, ptBuf, iLevel + 1, iFlags) < 0) return -1;
  }
  return Append(ptBuf, "}", 1) ? 0 : -1;
}

// Adds a member; on failure the value is released and the object marked
// incomplete.
void Add_Member(PT_JSON ptJson, const char *pszKey, json_object *ptValue, bool bMade) {
  if (!bMade || json_object_object_add(ptJson, pszKey, ptValue) != 0) {
    json_object_put(ptValue);
    json_object_set_userdata(ptJson, const_cast<char *>(kIncomplete), nullptr);
  }
}

}  // namespace

RAIIful_Json::~RAIIful_Json() {
  if (ptr != nullptr) json_object_put(ptr);
}

PT_JSON Json_Dict_Init() {
  json_object *ptJson = json_object_new_object();
  if (ptJson != nullptr) json_object_set_serializer(ptJson, Write_Object, nullptr, nullptr);
  return ptJson;
}

void Json_Dict_Add_Bool(PT_JSON ptJson, const char *pszKey, int bValue) {
  if (ptJson == nullptr || pszKey == nullptr) return;
  json_object *ptValue = json_object_new_boolean(bValue != 0);
  Add_Member(ptJson, pszKey, ptValue, ptValue != nullptr);
}

void Json_Dict_Add_Str(PT_JSON ptJson, const char *pszKey, const char *pszValue) {
  if (ptJson == nullptr || pszKey == nullptr) return;
  // A null text becomes a JSON null; the length is given so that json-c
  // copies a large text once.
  json_object *ptValue = nullptr;
  bool bMade = true;
  if (pszValue != nullptr) {
    const size_t cbValue = strlen(pszValue);
    if (cbValue <= static_cast<size_t>(INT_MAX)) {
      ptValue = json_object_new_string_len(pszValue, static_cast<int>(cbValue));
    }
    bMade = ptValue != nullptr;
    if (bMade) json_object_set_serializer(ptValue, Write_String_Value, nullptr, nullptr);
  }
  Add_Member(ptJson, pszKey, ptValue, bMade);
}

int Json_Dict_Add_Int(PT_JSON ptJson, const char *pszKey, int iValue) {
  json_object *ptValue = json_object_new_int(iValue);
  return Json_Dict_Add_Json(ptJson, pszKey, ptValue);
}

int Json_Dict_Add_Int64(PT_JSON ptJson, const char *pszKey, long long iValue) {
  json_object *ptValue = json_object_new_int64(static_cast<int64_t>(iValue));
  return Json_Dict_Add_Json(ptJson, pszKey, ptValue);
}

PT_JSON Json_Array_Init() { return json_object_new_array(); }

int Json_Array_Append(PT_JSON ptArray, PT_JSON ptValue) {
  if (ptArray == nullptr || ptValue == nullptr || json_object_array_add(ptArray, ptValue) != 0) {
    json_object_put(ptValue);
    return -1;
  }
  return 0;
}

int Json_Dict_Add_Json(PT_JSON ptJson, const char *pszKey, PT_JSON ptValue) {
  if (ptJson == nullptr || pszKey == nullptr) {
    json_object_put(ptValue);
    return -1;
  }
  // A member that cannot be added leaves the object without a text, as for
  // the other kinds of member.
  if (ptValue == nullptr || json_object_object_add(ptJson, pszKey, ptValue) != 0) {
    Add_Member(ptJson, pszKey, ptValue, false);
    return -1;
  }
  return 0;
}

bool Json_Append_String(std::string &strOut, const char *pszText, size_t cbText) {
  printbuf *ptBuf = printbuf_new();
  if (ptBuf == nullptr) return false;
  const bool bOk = Write_Escaped(pszText, cbText, ptBuf, JSON_C_TO_STRING_NOSLASHESCAPE);
  try {
    if (bOk) strOut.append(ptBuf->buf, static_cast<size_t>(ptBuf->bpos));
  } catch (const std::bad_alloc &) {
    printbuf_free(ptBuf);
    return false;
  }
  printbuf_free(ptBuf);
  return bOk;
}

const char *Json_To_String(PT_JSON ptJson) {
  if (ptJson == nullptr) return nullptr;
  return json_object_to_json_string_ext(ptJson,
                                        JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

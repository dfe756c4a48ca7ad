// The JSON object builder over json-c.
#include "platform/json.h"

#include <json-c/json.h>
#include <json-c/printbuf.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// The bytes json-c's string writer escapes in the form Json_To_String asks
// for (slashes not escaped): control characters, '"' and '\\'.
inline bool Needs_Escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;

// The high bit of every zero byte of a word, exactly.
inline uint64_t Zero_Bytes(uint64_t nWord) { return ~(((nWord & kLow7) + kLow7) | nWord | kLow7); }

// Whether any of the 8 bytes at p is one that Needs_Escape (or '/' when
// slashes are escaped) names.
inline bool Word_Needs_Escape(const char *p, bool bEscapeSlash) {
  uint64_t nWord;
  memcpy(&nWord, p, sizeof(nWord));
  uint64_t nMarks = Zero_Bytes(nWord & (kOnes * 0xE0)) | Zero_Bytes(nWord ^ (kOnes * '"')) |
                    Zero_Bytes(nWord ^ (kOnes * '\\'));
  if (bEscapeSlash) nMarks |= Zero_Bytes(nWord ^ (kOnes * '/'));
  return nMarks != 0;
}

// Writes a string value as json-c's own writer does, but copies each run of
// bytes that need no escape in one piece instead of byte by byte.
int Write_String_Value(json_object *ptValue, printbuf *ptBuf, int /*iLevel*/, int iFlags) {
  const char *pszText = json_object_get_string(ptValue);
  const size_t cbText = static_cast<size_t>(json_object_get_string_len(ptValue));
  const bool bEscapeSlash = (iFlags & JSON_C_TO_STRING_NOSLASHESCAPE) == 0;
  // Room for the whole text and its quotes at once: the buffer would else
  // grow by doubling, copying a large text several times over.
  const int bposStart = ptBuf->bpos;
  if (cbText < static_cast<size_t>(INT_MAX - bposStart - 2) &&
      printbuf_memset(ptBuf, -1, 0, static_cast<int>(cbText) + 2) >= 0) {
    ptBuf->bpos = bposStart;
    ptBuf->buf[bposStart] = '\0';
  }
  printbuf_memappend(ptBuf, "\"", 1);
  size_t idxRun = 0;
  for (size_t i = 0; i < cbText; ++i) {
    // Eight bytes at a time past text that needs no escape.
    while (cbText - i >= 8 && !Word_Needs_Escape(pszText + i, bEscapeSlash)) i += 8;
    if (i >= cbText) break;
    const unsigned char c = static_cast<unsigned char>(pszText[i]);
    if (!Needs_Escape(c) && !(bEscapeSlash && c == '/')) continue;
    if (i > idxRun) printbuf_memappend(ptBuf, pszText + idxRun, static_cast<int>(i - idxRun));
    char szEscape[8];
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
        printbuf_memappend(ptBuf, szEscape, 6);
        idxRun = i + 1;
        continue;
      }
    }
    printbuf_memappend(ptBuf, szEscape, 2);
    idxRun = i + 1;
  }
  if (cbText > idxRun)
    printbuf_memappend(ptBuf, pszText + idxRun, static_cast<int>(cbText - idxRun));
  printbuf_memappend(ptBuf, "\"", 1);
  return 0;
}

}  // namespace

RAIIful_Json::~RAIIful_Json() {
  if (ptr != nullptr) json_object_put(ptr);
}

PT_JSON Json_Dict_Init() { return json_object_new_object(); }

void Json_Dict_Add_Bool(PT_JSON ptJson, const char *pszKey, int bValue) {
  if (ptJson == nullptr || pszKey == nullptr) return;
  json_object_object_add(ptJson, pszKey, json_object_new_boolean(bValue != 0));
}

void Json_Dict_Add_Str(PT_JSON ptJson, const char *pszKey, const char *pszValue) {
  if (ptJson == nullptr || pszKey == nullptr) return;
  // A null text becomes a JSON null; the length is given so that json-c
  // copies a large text once.
  json_object *ptValue = nullptr;
  if (pszValue != nullptr) {
    size_t cbValue = strlen(pszValue);
    if (cbValue > static_cast<size_t>(INT_MAX)) return;
    ptValue = json_object_new_string_len(pszValue, static_cast<int>(cbValue));
    if (ptValue == nullptr) return;
    json_object_set_serializer(ptValue, Write_String_Value, nullptr, nullptr);
  }
  json_object_object_add(ptJson, pszKey, ptValue);
}

int Json_Dict_Add_Int(PT_JSON ptJson, const char *pszKey, int iValue) {
  json_object *ptValue = json_object_new_int(iValue);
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
  if (ptJson == nullptr || pszKey == nullptr || ptValue == nullptr ||
      json_object_object_add(ptJson, pszKey, ptValue) != 0) {
    json_object_put(ptValue);
    return -1;
  }
  return 0;
}

const char *Json_To_String(PT_JSON ptJson) {
  return json_object_to_json_string_ext(ptJson,
                                        JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

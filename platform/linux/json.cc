// The JSON object builder over json-c.
#include "platform/json.h"

#include <json-c/json.h>

#include <climits>
#include <cstring>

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
  }
  json_object_object_add(ptJson, pszKey, ptValue);
}

const char *Json_To_String(PT_JSON ptJson) {
  return json_object_to_json_string_ext(ptJson,
                                        JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

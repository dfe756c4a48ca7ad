// A small JSON object builder.
#ifndef PLATFORM_JSON_H_
#define PLATFORM_JSON_H_

#include <cstddef>
#include <string>

struct json_object;
typedef struct json_object *PT_JSON;

// Owns one JSON object and releases it when destroyed.
class RAIIful_Json {
 public:
  RAIIful_Json() = default;
  ~RAIIful_Json();
  RAIIful_Json(const RAIIful_Json &) = delete;
  RAIIful_Json &operator=(const RAIIful_Json &) = delete;

  PT_JSON ptr = nullptr;
};

// A new object without members, or null when memory runs out.
PT_JSON Json_Dict_Init();
void Json_Dict_Add_Bool(PT_JSON ptJson, const char *pszKey, int bValue);
void Json_Dict_Add_Str(PT_JSON ptJson, const char *pszKey, const char *pszValue);
// An integer member. 0, or -1 when memory runs out.
int Json_Dict_Add_Int(PT_JSON ptJson, const char *pszKey, int iValue);
// The same for a 64-bit integer (a file's size or time).
int Json_Dict_Add_Int64(PT_JSON ptJson, const char *pszKey, long long iValue);
// A new array without elements, or null when memory runs out.
PT_JSON Json_Array_Init();
// Json_Array_Append and Json_Dict_Add_Json take ptValue over, also when
// they fail: 0, or -1 when memory runs out.
int Json_Array_Append(PT_JSON ptArray, PT_JSON ptValue);
int Json_Dict_Add_Json(PT_JSON ptJson, const char *pszKey, PT_JSON ptValue);
// The object's compact JSON text, owned by the object.
const char *Json_To_String(PT_JSON ptJson);

// Appends cbText bytes as a JSON string, quotes included, escaped exactly as
// Json_To_String writes a string member; for replies that are written piece
// by piece. False when memory runs out (strOut may then hold part of it).
bool Json_Append_String(std::string &strOut, const char *pszText, size_t cbText);

#endif  // PLATFORM_JSON_H_

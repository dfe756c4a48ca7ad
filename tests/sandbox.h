// The test sandbox: a private mount namespace in which the tests run the real
// CGI program the way a web server does.
//
// Inside it: /volume1 (64 MiB) and /volume2 (32 MiB) are separate tmpfs
// file systems with their .@tmp folders (mode 1777) and /volume1/.@uploads;
// /tmp is a tmpfs of its own (so /tmp is a third file system); /etc/passwd
// and /etc/group are the host's plus the test accounts below; the smb.conf
// lives at kSmbConfPath and TEXT_EDITOR_SMB_CONF names it; /run/text-editor
// (where the program keeps its save locks) is an empty tmpfs. A source or build
// folder under /tmp is bound into the new /tmp, so it stays reachable. Nothing on the
// host changes except that the empty mount points /volume1, /volume2 and
// /run/text-editor are made when missing.
#ifndef TESTS_SANDBOX_H_
#define TESTS_SANDBOX_H_

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

struct TestUser {
  const char *pszName;
  uid_t idUser;
  gid_t idGroup;  // primary group, named like the user
};

// alice and bob are both in the group "editors"; carol is in no extra group.
extern const TestUser kAlice;
extern const TestUser kBob;
extern const TestUser kCarol;
constexpr gid_t kEditorsGid = 3100;
constexpr const char *kEditorsGroup = "editors";

constexpr const char *kSmbConfPath = "/tmp/sandbox/smb.conf";
// A directory outside every /volume, on the /tmp file system.
constexpr const char *kOutsideDir = "/tmp/outside";

// Enters the sandbox; call once, before any test runs. Returns false after
// printing why when the sandbox cannot be made (for example when not root).
bool Enter();

// The shares of the default smb.conf:
//   [docs]     /volume1/docs     writable
//   [public]   /volume1/public   read only
//   [acl]      /volume2/acl      writable, inherit acls = yes
//   [private]  /volume1/private  writable, valid users = alice
//   [locked]   /volume1/locked   writable, invalid users = bob
//   [outside]  /tmp/outside      writable (not under /volume)
std::string Default_Smb_Conf();
void Write_Smb_Conf(const std::string &strText);

// Empties both volumes and /tmp/outside, makes the share folders again
// (mode 0777, owned by root) and writes the default smb.conf.
void Reset();

// File helpers for test fixtures; they abort the test program on failure.
void Write_File(const std::string &strPath, const std::string &strContent, mode_t idMode = 0644,
                uid_t idUser = 0, gid_t idGroup = 0);
std::string Read_File(const std::string &strPath);
bool Exists(const std::string &strPath);
// The entries of a directory, "." and ".." left out, sorted.
std::string List_Dir(const std::string &strPath);
// Every temporary-file folder's entries (the volumes' .@tmp and
// /volume1/.@uploads), empty when no temporary file is left anywhere.
std::string Temp_Files();

// LD_PRELOAD's list for a library that a request preloads into the program:
// a sanitizer build's program needs the sanitizer runtime before any other
// preloaded library, and the test program has it loaded when the program
// has.
std::string Preload_List(const std::string &strLibrary);

struct Request {
  std::string strMethod = "POST";
  std::string strQuery;  // QUERY_STRING
  std::string strBody;   // standard input
  std::string strContentType = "application/x-www-form-urlencoded";
  // REMOTE_USER; nullopt leaves it unset.
  std::optional<std::string> strUser = std::string("alice");
  // CONTENT_LENGTH; nullopt sends the body's length, "" leaves it unset.
  std::optional<std::string> strContentLength;
  std::map<std::string, std::string> mapExtraEnv;
  // Extra LD_PRELOAD library and its settings (fault injection).
  std::string strPreload;
  // A program that runs the CGI program (strace and its options, say): its
  // arguments come first, the program's path last.
  std::vector<std::string> vecWrapper;
  int iTimeoutSeconds = 30;
  // The program's address-space limit (RLIMIT_AS) in bytes; 0: none. Not
  // applied in a sanitizer build, whose shadow memory needs an unlimited one.
  unsigned long long cbAddressSpace = 0;
};

struct Reply {
  std::string strHeader;  // up to and including the blank line
  std::string strBody;    // what follows the header
  std::string strStdout;  // everything on standard output
  std::string strStderr;
  int iExitStatus = -1;  // exit code, or 128 + signal
  bool bTimedOut = false;
};

// The CGI program under test.
const char *Cgi_Path();

// Runs the CGI program once as a web server would: a fresh environment,
// the body on standard input, no terminal.
Reply Run_Cgi(const Request &oRequest);

// Reference Base64 (RFC 4648), independent of the program's codec.
std::string Base64(const std::string &strBytes);

// Text in the named charset, made from UTF-8 with GNU libiconv; a failure
// fails the calling test.
std::string Encode(const std::string &strUtf8, const char *pszCharset);

// The program's replies, as they must appear after the CGI header.
constexpr const char *kHeader = "Content-Type: application/json; charset=UTF-8\r\n\r\n";
constexpr const char *kSuccess = "{ \"success\": true }\n";
std::string Error(int iCode, const char *pszMessage = nullptr);
std::string Open_Reply(const std::string &strUtf8, const char *pszEncoding = "UTF-8");

// Percent-encodes a parameter value for a urlencoded body.
std::string Url_Encode(const std::string &strValue);
// Builds "k1=v1&k2=v2" with the values encoded, in the given order.
std::string Form(std::initializer_list<std::pair<std::string, std::string>> listParams);

}  // namespace sandbox

#endif  // TESTS_SANDBOX_H_

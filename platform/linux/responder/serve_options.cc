// The responder's options, read from its arguments.
#include "platform/linux/responder/serve_options.h"

#include <grp.h>
#include <pwd.h>
#include <sys/un.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace TEXT_EDITOR {

namespace {

// Turns the command line into an Options. Parse_Options tries each argument against the table of
// counts, then against the listen, owner and mode options, and stops at the first that fits none;
// what earlier arguments set stays set. Parse_Count and Parse_Mode store a result only for a text
// they accept whole. The limit that ties two options together is applied after the last argument.
bool Parse_Count(const char *pszText, int iMin, int iMax, int *piValue) {
  // strtol would skip leading blanks and take a sign; asking for a digit first refuses " 5", "+5"
  // and an empty text.
  if (*pszText < '0' || *pszText > '9') return false;
  char *pszEnd = nullptr;
  errno = 0;
  long nValue = strtol(pszText, &pszEnd, 10);
  if (*pszEnd != '\0' || errno != 0 || nValue < iMin || nValue > iMax) return false;
  *piValue = static_cast<int>(nValue);
  return true;
}

// "user:group", "user" or ":group", each a name or a number.
bool Parse_Owner(const char *pszText, uid_t *pidUser, gid_t *pidGroup) {
  const char *pszColon = strchr(pszText, ':');
  const std::string strUser(
      pszText, pszColon != nullptr ? static_cast<size_t>(pszColon - pszText) : strlen(pszText));
  if (!strUser.empty()) {
    // The name is looked up first, so an account whose name is all digits wins over the number. An
    // empty part leaves its id as it was.
    const struct passwd *ptUser = getpwnam(strUser.c_str());
    int iNumber = 0;
    if (ptUser != nullptr) {
      *pidUser = ptUser->pw_uid;
    } else if (Parse_Count(strUser.c_str(), 0, INT_MAX, &iNumber)) {
      *pidUser = static_cast<uid_t>(iNumber);
    } else {
      return false;
    }
  }
  if (pszColon != nullptr && pszColon[1] != '\0') {
    const struct group *ptGroup = getgrnam(pszColon + 1);
    int iNumber = 0;
    if (ptGroup != nullptr) {
      *pidGroup = ptGroup->gr_gid;
    } else if (Parse_Count(pszColon + 1, 0, INT_MAX, &iNumber)) {
      *pidGroup = static_cast<gid_t>(iNumber);
    } else {
      return false;
    }
  }
  return true;
}

bool Parse_Mode(const char *pszText, mode_t *pidMode) {
  if (*pszText < '0' || *pszText > '7') return false;
  char *pszEnd = nullptr;
  // Base 8 reads "660" and "0660" alike. A number too large comes back as ULONG_MAX, which the
  // 0777 bound refuses without a look at errno.
  const unsigned long nMode = strtoul(pszText, &pszEnd, 8);
  if (*pszEnd != '\0' || nMode > 0777) return false;
  *pidMode = static_cast<mode_t>(nMode);
  return true;
}

// The options that take a count, with its range.
struct Count_Option {
  const char *pszName;  // with its "="
  int nLeast;
  int nMost;
  int Options::*pnField;
};
constexpr Count_Option kCountOptions[] = {
    {"--workers=", 1, kMaxWorkers, &Options::nWorkers},
    {"--request-seconds=", 1, 86400, &Options::nRequestSeconds},
    {"--workers-per-user=", 1, kMaxWorkers, &Options::nWorkersPerUser},
    {"--idle-seconds=", 1, 86400, &Options::nIdleSeconds},
    {"--max-requests=", 1, INT_MAX, &Options::nMaxRequests},
};

}  // namespace

bool Parse_Options(int argc, char **argv, Options &oOptions) {
  for (int i = 1; i < argc; ++i) {
    const char *pszArg = argv[i];
    bool bCounted = false;
    for (const Count_Option &tOption : kCountOptions) {
      const size_t cbName = strlen(tOption.pszName);
      // The "=" in the name keeps "--workers=" from matching "--workers-per-user=4". A matched
      // name with a bad count leaves bCounted false and ends at the message below.
      if (strncmp(pszArg, tOption.pszName, cbName) == 0) {
        bCounted = Parse_Count(pszArg + cbName, tOption.nLeast, tOption.nMost,
                               &(oOptions.*tOption.pnField));
        break;
      }
    }
    if (bCounted) continue;
    // The strict "<" leaves room in sun_path for the closing null. The path is not copied:
    // pszListen points into argv.
    if (strncmp(pszArg, "--listen=", 9) == 0 && pszArg[9] == '/' &&
        strlen(pszArg + 9) < sizeof(sockaddr_un::sun_path)) {
      oOptions.pszListen = pszArg + 9;
      continue;
    }
    if (strncmp(pszArg, "--socket-owner=", 15) == 0 &&
        Parse_Owner(pszArg + 15, &oOptions.idSocketUser, &oOptions.idSocketGroup)) {
      continue;
    }
    if (strncmp(pszArg, "--socket-mode=", 14) == 0 &&
        Parse_Mode(pszArg + 14, &oOptions.idSocketMode)) {
      continue;
    }
    fprintf(stderr,
            "txt_editor: unknown or out-of-range argument \"%s\" (--workers=1..%d, "
            "--workers-per-user=1..%d, --request-seconds=1..86400, --idle-seconds=1..86400, "
            "--max-requests=1.., --listen=/absolute/path, --socket-owner=USER:GROUP, "
            "--socket-mode=0660)\n",
            pszArg, kMaxWorkers, kMaxWorkers);
    return false;
  }
  // Done after the loop because --workers may come last: "--workers-per-user=20 --workers=8" gives
  // 8 for both.
  if (oOptions.nWorkersPerUser == 0 || oOptions.nWorkersPerUser > oOptions.nWorkers) {
    oOptions.nWorkersPerUser = oOptions.nWorkers;
  }
  return true;
}

bool Has_Listen_Argument(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--listen=", 9) == 0) return true;
  }
  return false;
}

}  // namespace TEXT_EDITOR

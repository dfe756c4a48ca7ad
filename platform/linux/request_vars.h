// How the FastCGI responder hands a request to the CGI layer of
// platform/cgi.h, in place of the environment and standard input.
#ifndef PLATFORM_LINUX_REQUEST_VARS_H_
#define PLATFORM_LINUX_REQUEST_VARS_H_

#include "platform/linux/request_parser.h"

namespace TEXT_EDITOR {

// Sets the request's CGI variables: for each variable the program reads,
// pfnGet gives its value, or null when the request has none. Nothing is
// taken from the environment afterwards.
void Set_Request_Vars(const char *(*pfnGet)(void *pContext, const char *pszName), void *pContext);

// Reads the request's body from oBody in place of standard input.
void Set_Request_Body(const Body_Source &oBody);

// Forgets the request served last, for a process that serves one request
// after another: its variables (their text overwritten), its body's source
// and its parameters, so that the next request starts as the first did.
void Reset_Request_State();

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_REQUEST_VARS_H_

// Request parameters and the caller's login session.
#ifndef PLATFORM_CGI_H_
#define PLATFORM_CGI_H_

#include <cstddef>

// Reads the request once: the query string and, when bCheckPost is set and
// the method is POST, exactly CONTENT_LENGTH bytes of standard input as a
// urlencoded or multipart/form-data body (at most 256 MiB). With
// bPrintHeader set, first prints the HTTP response header. Negative when a
// body was due but could not be read whole or understood; the query
// string's parameters are there either way, the body's only when it was.
int Kestrix_Cgi_Init(int bCheckPost, int bPrintHeader);

// The result of the request's Kestrix_Cgi_Init: negative when a body was due
// but was not read whole or understood (-ENOMEM when there was no memory for
// it), so that a handler that must not act on part of a request can tell.
// 0 before Kestrix_Cgi_Init has run.
int Kestrix_Cgi_Get_Init_Result();

// 0 when the caller has a valid login session: REMOTE_USER, as the web
// server sets it after authenticating the request, names an account of the
// system other than root. Any other value otherwise.
int Kestrix_Cgi_Revive_Session(int bNotAdmin);

// 1 unless a browser marks the request as sent on another site's behalf:
// HTTP_SEC_FETCH_SITE, when present, must be "same-origin" or "none", and
// HTTP_ORIGIN, when present, must name the request's own origin, the scheme
// the server reports (HTTPS "on", else REQUEST_SCHEME, else "http") with
// HTTP_HOST, and SERVER_PORT when HTTP_HOST names no port. A request with neither header (not from
// a browser, or from one too old to send them) counts as the site's own. 0 otherwise.
int Kestrix_Cgi_Is_Same_Site();

// The named parameter's text, or null when it is absent. A parameter found
// in the body counts before one of the same name in the query string; within
// each, the first occurrence counts. A value that holds a NUL byte of its own
// (from %00, or a file part) counts as absent rather than being cut short.
// The text stays valid until the process ends.
const char *Kestrix_Cgi_Get_Param(const char *pszName);

// The named parameter's value for a caller that rewrites it where it lies,
// as a decoder whose output is never longer than its input does: the bytes
// Kestrix_Cgi_Get_Param gives, writable up to and including the NUL after
// them, their number in *pcbValue; null under the same conditions as there,
// and once kMaxTakenParams parameters of the request were taken. From then
// on the bytes are the caller's, and Kestrix_Cgi_Get_Param gives null for
// that name.
constexpr size_t kMaxTakenParams = 4;
char *Kestrix_Cgi_Take_Param(const char *pszName, size_t *pcbValue);

// Gives the memory of a taken value's bytes past its first cbKeep back to the
// system, as far as it holds whole pages of them alone; what is read there
// afterwards is unspecified. pValue and cbValue are what Kestrix_Cgi_Take_Param
// gave.
void Kestrix_Cgi_Release_Taken_Tail(char *pValue, size_t cbValue, size_t cbKeep);

// 0 after storing the parameter's integer value through piValue: an
// optional sign and decimal digits within the range of int, or "true" (1)
// or "false" (0). Non-zero, with *piValue untouched, for any other text and
// when the parameter is absent.
int Kestrix_Cgi_Get_Boolean_Param(const char *pszName, int *piValue);

// The named CGI variable of the request (REQUEST_METHOD, REMOTE_ADDR,
// HTTP_ORIGIN, ...: one of those the program reads), or null when the
// request has none or the name is not one of them. The same on every call
// within a request.
const char *Kestrix_Cgi_Get_Var(const char *pszName);

// The session user's name, the same on every call within a request.
const char *Kestrix_Cgi_Get_User();

// The client's address as the web server passes it (REMOTE_ADDR), or null
// when it passes none.
const char *Kestrix_Cgi_Get_Remote_Addr();

// The session user's authentication type.
int Kestrix_Cgi_Get_User_Auth_Type();

#endif  // PLATFORM_CGI_H_

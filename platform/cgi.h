// Request parameters and the caller's login session.
#ifndef PLATFORM_CGI_H_
#define PLATFORM_CGI_H_

// Reads the request once: the query string and, when bCheckPost is set and
// the method is POST, the body. With bPrintHeader set, prints the HTTP
// response header. Negative when the body could not be read whole.
int Kestrix_Cgi_Init(int bCheckPost, int bPrintHeader);

// 0 when the caller has a valid login session, any other value otherwise.
int Kestrix_Cgi_Revive_Session(int bNotAdmin);

// The named parameter's text, or null when it is absent. The text stays
// valid until the process ends.
const char *Kestrix_Cgi_Get_Param(const char *pszName);

// 0 after storing the parameter's integer value through piValue; non-zero
// when the parameter is absent or holds no integer.
int Kestrix_Cgi_Get_Boolean_Param(const char *pszName, int *piValue);

// The session user's name, the same on every call within a request.
const char *Kestrix_Cgi_Get_User();

// The session user's authentication type.
int Kestrix_Cgi_Get_User_Auth_Type();

#endif  // PLATFORM_CGI_H_

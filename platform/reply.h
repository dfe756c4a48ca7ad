// The reply of the request being served. Every byte of it goes through
// Kestrix_Reply_Write: to standard output for a CGI request, in the
// request's FastCGI records for one that the responder serves.
#ifndef PLATFORM_REPLY_H_
#define PLATFORM_REPLY_H_

#include <cstddef>

// Writes cbData bytes of the reply, in order after those written before.
// False once a write has failed (the peer went away); what follows is
// dropped.
bool Kestrix_Reply_Write(const char *pData, size_t cbData);

// Writes the text that printf would print.
bool Kestrix_Reply_Printf(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));

#endif  // PLATFORM_REPLY_H_

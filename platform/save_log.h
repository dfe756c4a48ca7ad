// The saves' record in the system log: one line for every save request,
// done or refused, once its reply is written.
//
//   the writer     Kestrix_Save_Log_Road when it starts to write (the road
//                  and the bytes), Kestrix_Save_Log_Failure at the step that
//                  failed (its errno), the first such step counting
//   the program    Kestrix_Save_Log_Reason when the write failed (the
//                  reason a save with details=1 replies), Kestrix_Save_Log
//                  after the reply of an act=save request
//
// The line holds the time, the session user, the client's address, the
// share, the bytes, the encoding, the road, the reply's code and message,
// why the write failed, the failed step and its errno, the path as asked and the file it named;
// never a password or the text. It goes to syslog (/dev/log, which the
// journal reads too) with the facility authpriv, or the one that
// TEXT_EDITOR_SAVE_LOG names in the process's environment ("off": no line).
#ifndef PLATFORM_SAVE_LOG_H_
#define PLATFORM_SAVE_LOG_H_

#include <cstddef>

// The road the save takes ("rename", "beside", "in place") and the bytes it
// writes; a later call (a save that falls back to another road) replaces
// both.
void Kestrix_Save_Log_Road(const char *pszRoad, size_t cbText);

// The step of the save that failed and its errno (0 for none); only the
// first failure of a request is kept.
void Kestrix_Save_Log_Failure(const char *pszStep, int iErrno);

// Why the save's write failed, in the words of Status_Reason ("quota").
void Kestrix_Save_Log_Reason(const char *pszReason);

// Writes the request's line: pszFile the absolute path the virtual path
// resolved to ("" or null when it did not), the rest from the request, its
// reply and what the writer noted.
void Kestrix_Save_Log(const char *pszFile);

#endif  // PLATFORM_SAVE_LOG_H_

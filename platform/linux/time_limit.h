// A request's time limit, and the save's temporary file that a request
// ended by it leaves to be removed.
//
// The limit ends the process from a signal handler, where nothing of the
// save's own clean-up runs: so the writer notes the one temporary file it
// is filling (Kestrix_Note_Temp_File, platform/file.h) and forgets it just
// before the rename, and the handler removes what is noted with calls that
// are safe in a signal handler.
#ifndef PLATFORM_LINUX_TIME_LIMIT_H_
#define PLATFORM_LINUX_TIME_LIMIT_H_

namespace TEXT_EDITOR {

// Removes the noted temporary file, when the name in its folder still holds
// that very file (device and inode); as root when the process has the
// user's identity and the user may not (a file given another user's
// ownership in a sticky folder). Async-signal-safe; for a process about to
// end.
void Remove_Noted_Temp_File();

// The time limit of a request served as a CGI program: after nSeconds the
// process removes the noted temporary file and ends, as a responder's
// worker does at its limit. nSeconds comes from the variable
// TEXT_EDITOR_REQUEST_SECONDS of the process's environment (1 to 86400, as
// the responder's --request-seconds) or is 60.
void Limit_Cgi_Request();

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_TIME_LIMIT_H_

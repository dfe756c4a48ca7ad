// The outcome of an operation as it travels from the platform up to the
// reply: the result code that the reply tables translate, the errno that
// caused it (kept even where the result code is the program's own, such as
// -161), and the step at which it happened.
#ifndef PLATFORM_STATUS_H_
#define PLATFORM_STATUS_H_

#include <cerrno>

// The result codes that are the program's own; the others are negated errno
// values.
// The requested pair of encodings cannot be converted.
constexpr int kResultNoConversion = -153;
// An operation of the program itself failed.
constexpr int kResultFailed = -161;
// A save's target no longer has the version the save was asked to replace.
constexpr int kResultChanged = -162;
// Another program has a versioned save's target open for writing.
constexpr int kResultInUse = -163;

namespace TEXT_EDITOR {

// The steps of a save, in the order it takes them.
enum class Save_Step {
  kNone,    // no step failed
  kTarget,  // finding the target and its folder beneath the share
  kCheck,   // the user's rights on the target
  kLock,    // the lock of the target's name
  kCreate,  // making the temporary file
  kWrite,   // writing the text
  kFlush,   // flushing it to the disk
  kKeep,    // giving the new file what the old one had
  kRename,  // giving the new file the target's name
  kFixUp,   // the share's permissions on the new file
};

struct Status {
  int iResult = 0;  // negative: a failure, as the reply tables know it
  int iErrno = 0;   // the errno behind it; 0 when there is none
  Save_Step eStep = Save_Step::kNone;

  bool Ok() const { return iResult >= 0; }
};

// A short English name of the step, as the save's details and log line
// give it ("write"); "" for kNone.
const char *Save_Step_Name(Save_Step eStep);

// What made a failed operation fail, in a few fixed English words that the
// page translates: "no space", "quota", "read-only file system",
// "i/o error", "in use", "permission denied", "no memory", "file too large",
// "name too long", "not found", "changed", or "other". Taken from the errno
// where there is one, else from the result code; "" for a success.
const char *Status_Reason(const Status &tStatus);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_STATUS_H_

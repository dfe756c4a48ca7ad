// Lines for the administrator: set-up faults that make every request fail
// in the same way, named on standard error (which a web server writes to its
// error log). The replies stay as they are; these lines only say why.
#ifndef PLATFORM_LINUX_SETUP_NOTICE_H_
#define PLATFORM_LINUX_SETUP_NOTICE_H_

#include <cstddef>

namespace TEXT_EDITOR {

enum Setup_Fault {
  kFaultNotRoot,           // the process cannot take on the caller's identity
  kFaultSmbConfUnreadable  // pszDetail: the file; pszReason: why
};

// Writes one line naming the fault, the first time it is reported in this
// process (later reports of the same fault write nothing).
void Report_Setup_Fault(Setup_Fault eFault, const char *pszDetail = nullptr,
                        const char *pszReason = nullptr);

// Where the lines go besides standard error: pfnWrite gets each whole line.
struct Notice_Sink {
  bool (*pfnWrite)(void *pContext, const char *pData, size_t cbData) = nullptr;
  void *pContext = nullptr;
};
void Set_Notice_Sink(const Notice_Sink &oSink);

// Reports a volume, "/volumeN", without its temporary folder "/volumeN/.@tmp"
// when the folder is missing; says nothing when it is there or cannot be
// looked at.
void Check_Volume_Temp_Folder(int idVol);

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_SETUP_NOTICE_H_

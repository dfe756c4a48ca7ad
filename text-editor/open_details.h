// The members that an open with details=1 adds to its reply after
// "encoding": the file's version, whether a save of the text as it is gives
// the same bytes back, the detector's other matches, uchardet's suggestion
// and what the text itself is like. Internal to the txt_editor program.
#ifndef TEXT_EDITOR_OPEN_DETAILS_H_
#define TEXT_EDITOR_OPEN_DETAILS_H_

#include <cstddef>
#include <string>

#include "text-editor/content_operator.h"

namespace TXT_EDITOR_CGI {

// The file's bytes and its text, as the details of an open compare them.
struct Read_Text {
  const char *pRead = nullptr;  // the file's bytes
  size_t cbRead = 0;
  const Open_Text *poText = nullptr;
};

// What an open with details=1 learnt on its way, which its details tell.
struct Open_Facts {
  Read_Text tRead;
  Read_File_Facts tFile;     // a link led to it; the process may write it
  int iSharePermission = 0;  // SHARE_PRIV_*
  std::string strVersion;    // the file's version when it was read
  // The detector's run when the encoding was detected (else null), and
  // the result of that run.
  const Charset_Detection *ptDetection = nullptr;
  int iDetect = 0;
  std::string strEncode;  // the encoding the reply names
};

// The members that an open with details=1 adds after "encoding", as the
// end of the reply's text (from the "," after the encoding on): those of
// Add_Open_Details and Add_File_Details. false when memory runs out.
bool Details_Tail(const Open_Facts &tOpen, std::string &strTail);

}  // namespace TXT_EDITOR_CGI

#endif  // TEXT_EDITOR_OPEN_DETAILS_H_

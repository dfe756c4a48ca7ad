// The codec's parts beyond the encoder and the decoder (content_operator.h):
// the strict check of a save's content and the writer of an open's Base64.
#ifndef TEXT_EDITOR_BASE64_H_
#define TEXT_EDITOR_BASE64_H_

#include <cstddef>

namespace TEXT_EDITOR {

// Whether a save's content is Base64 as the encoder writes it: characters of
// the alphabet in groups of four, with at most two "=" at the very end. The
// decoder takes anything and gives bytes for it; a character outside the
// alphabet (a "+" that a form turned into a space, a line break of wrapped
// output) would become bytes that no client meant.
bool Is_Base64_Text(const char *pszText, size_t cbText);

// Writes the Base64 of a stream of bytes given in pieces of any size through
// a write function, from a buffer of its own: a piece's last one or two bytes
// wait for the next piece, so the characters are those of the whole.
class Base64_Writer {
 public:
  typedef bool (*Write_Function)(void *pContext, const char *pData, size_t cbData);
  Base64_Writer(Write_Function pfnWrite, void *pContext)
      : m_pfnWrite(pfnWrite), m_pContext(pContext) {}
  Base64_Writer(const Base64_Writer &) = delete;
  Base64_Writer &operator=(const Base64_Writer &) = delete;

  void Add(const unsigned char *pData, size_t cbData);
  // Writes the last group and what is buffered; false when any write failed.
  bool Finish();

 private:
  void Room(size_t cbNeeded);
  void Flush();

  Write_Function m_pfnWrite;
  void *m_pContext;
  bool m_bOk = true;
  unsigned char m_aCarry[3] = {0, 0, 0};
  size_t m_cbCarry = 0;
  size_t m_cbOut = 0;
  char m_szOut[65536];
};

}  // namespace TEXT_EDITOR

#endif  // TEXT_EDITOR_BASE64_H_

// Byte scanning eight bytes at a time, for every floor of the program: the
// zero bytes of a word, and the one ASCII scanner.
#ifndef PLATFORM_BYTES_H_
#define PLATFORM_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace TEXT_EDITOR {

constexpr uint64_t kWordOnes = 0x0101010101010101ull;
constexpr uint64_t kWordLow7 = 0x7f7f7f7f7f7f7f7full;
constexpr uint64_t kWordHigh = 0x8080808080808080ull;

// The eight bytes at p as one word, in memory order.
inline uint64_t Load_Word(const void *p) {
  uint64_t nWord;
  memcpy(&nWord, p, sizeof nWord);
  return nWord;
}

// The high bit of every zero byte of a word, exactly (no carries between
// bytes).
inline uint64_t Zero_Bytes(uint64_t nWord) {
  return ~(((nWord & kWordLow7) + kWordLow7) | nWord | kWordLow7);
}

// The high bit of every byte of the word that is c.
inline uint64_t Bytes_Equal(uint64_t nWord, unsigned char c) {
  return Zero_Bytes(nWord ^ (kWordOnes * c));
}

// The length of the run at p (at most cb bytes) of whole words that
// bWordOk accepts: the ASCII scanner's loop, for any test of a word.
template <typename Word_Test>
inline size_t Word_Run(const unsigned char *p, size_t cb, Word_Test bWordOk) {
  size_t i = 0;
  while (cb - i >= 8 && bWordOk(Load_Word(p + i))) i += 8;
  return i;
}

// The length of the run of ASCII at p (at most cb bytes), in whole words:
// the bytes after it, fewer than eight or a word with a byte of 0x80 or
// above, are the caller's to look at one by one.
inline size_t Ascii_Run(const unsigned char *p, size_t cb) {
  return Word_Run(p, cb, [](uint64_t nWord) { return (nWord & kWordHigh) == 0; });
}

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_BYTES_H_

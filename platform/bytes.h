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

// The ASCII scanner's loop, for any test of a word: moves i past the whole
// words at p + i (p holds cb bytes) that bWordOk accepts, handing each to
// fnUse(nWord, i) first (to copy it while it is at hand).
template <typename Word_Test, typename Word_Use>
inline void Scan_Words(const unsigned char *p, size_t cb, size_t &i, Word_Test bWordOk,
                       Word_Use fnUse) {
  while (cb - i >= 8) {
    const uint64_t nWord = Load_Word(p + i);
    if (!bWordOk(nWord)) return;
    fnUse(nWord, i);
    i += 8;
  }
}

// The length of the run at p (at most cb bytes) of whole words that
// bWordOk accepts.
template <typename Word_Test>
inline size_t Word_Run(const unsigned char *p, size_t cb, Word_Test bWordOk) {
  size_t i = 0;
  Scan_Words(p, cb, i, bWordOk, [](uint64_t, size_t) {});
  return i;
}

// Whether a word is eight bytes of ASCII.
inline bool Ascii_Word(uint64_t nWord) { return (nWord & kWordHigh) == 0; }

// The length of the run of ASCII at p (at most cb bytes), in whole words:
// the bytes after it, fewer than eight or a word with a byte of 0x80 or
// above, are the caller's to look at one by one.
inline size_t Ascii_Run(const unsigned char *p, size_t cb) { return Word_Run(p, cb, Ascii_Word); }

// Copies the whole words at p + i that bWordOk accepts to pOut, which may
// trail the input (each word is read before it is stored), and moves i and
// pOut past them.
template <typename Word_Test>
inline void Copy_Word_Run(const unsigned char *p, size_t cb, size_t &i, char *&pOut,
                          Word_Test bWordOk) {
  Scan_Words(p, cb, i, bWordOk, [&pOut](uint64_t nWord, size_t) {
    memcpy(pOut, &nWord, sizeof nWord);
    pOut += sizeof nWord;
  });
}

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_BYTES_H_

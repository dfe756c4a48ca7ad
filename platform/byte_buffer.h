// The program's one owner of a block of bytes.
#ifndef PLATFORM_BYTE_BUFFER_H_
#define PLATFORM_BYTE_BUFFER_H_

#include <cstddef>

// Owns a block of memory; pData is null while it holds none. Its bytes are
// not cleared unless asked, so no page of it is touched before it is
// written.
class Byte_Buffer {
 public:
  Byte_Buffer() = default;
  ~Byte_Buffer() { Reset(); }
  Byte_Buffer(const Byte_Buffer &) = delete;
  Byte_Buffer &operator=(const Byte_Buffer &) = delete;

  // Room for cbRoom bytes (zero-filled with bZeroed), none in use; false
  // when there is no memory for it, and the buffer is then empty.
  bool Allocate(size_t cbRoom, bool bZeroed = false);
  // The same, not cleared, for a block that is filled at once (a request's
  // body): a large one is memory that the kernel may back with huge pages,
  // so that filling it costs few page faults.
  bool Allocate_Filled_At_Once(size_t cbRoom);
  void Reset();
  void Swap(Byte_Buffer &oOther);

  char *pData = nullptr;
  size_t cbData = 0;  // the bytes in use

 private:
  // The mapping behind pData, when it is one.
  void *m_pMap = nullptr;
  size_t m_cbMap = 0;
};

#endif  // PLATFORM_BYTE_BUFFER_H_

// The byte buffer. See platform/byte_buffer.h.
#include "platform/byte_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace {
constexpr size_t kHugePage = 2u * 1024u * 1024u;
}  // namespace

bool Byte_Buffer::Allocate(size_t cbRoom, bool bZeroed) {
  Reset();
  // One byte at least, so that an empty block is not taken for no memory.
  const size_t cbAsk = cbRoom == 0 ? 1 : cbRoom;
  pData = static_cast<char *>(bZeroed ? calloc(cbAsk, 1) : malloc(cbAsk));
  return pData != nullptr;
}

bool Byte_Buffer::Allocate_Filled_At_Once(size_t cbRoom) {
  if (cbRoom < kHugePage) return Allocate(cbRoom);
  Reset();
  // Reading 15 MB into fresh 4 KiB pages costs thousands of page faults. The
  // block is aligned to a huge page so that all of it can be one.
  if (cbRoom > SIZE_MAX - 2 * kHugePage) return false;
  const size_t cbMap = (cbRoom + 2 * kHugePage - 1) / kHugePage * kHugePage;
  void *pMap = mmap(nullptr, cbMap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pMap == MAP_FAILED) return false;
  m_pMap = pMap;
  m_cbMap = cbMap;
  const uintptr_t iStart = (reinterpret_cast<uintptr_t>(pMap) + kHugePage - 1) & ~(kHugePage - 1);
  pData = reinterpret_cast<char *>(iStart);
  // Only a hint: without huge pages the block is ordinary memory.
  (void)madvise(pData, cbMap - (iStart - reinterpret_cast<uintptr_t>(pMap)), MADV_HUGEPAGE);
  return true;
}

void Byte_Buffer::Reset() {
  if (m_pMap != nullptr) {
    munmap(m_pMap, m_cbMap);
  } else {
    free(pData);
  }
  m_pMap = nullptr;
  m_cbMap = 0;
  pData = nullptr;
  cbData = 0;
}

void Byte_Buffer::Swap(Byte_Buffer &oOther) {
  std::swap(pData, oOther.pData);
  std::swap(cbData, oOther.cbData);
  std::swap(m_pMap, oOther.m_pMap);
  std::swap(m_cbMap, oOther.m_cbMap);
}

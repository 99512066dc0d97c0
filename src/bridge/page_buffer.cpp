#include "bridge/page_buffer.h"

#include <sys/mman.h>

namespace movik {

bool PageBuffer::allocate(size_t size) {
  reset();
  void* bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED) return false;
  _bytes = static_cast<uint8_t*>(bytes);
  _size = size;
  return true;
}

void PageBuffer::reset() {
  if (_bytes != nullptr) munmap(_bytes, _size);
  _bytes = nullptr;
  _size = 0;
}

}  // namespace movik

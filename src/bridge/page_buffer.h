// A buffer of whole pages taken from the system and given back to it when
// released, not kept by the allocator: a framed bridge's ring is large
// enough that the allocator would keep it for later (it raises its own
// threshold for mapping blocks apart once such a block is freed), and a
// helper that served a burst of connections would go on holding their rings.
#pragma once

#include <cstddef>
#include <cstdint>

namespace movik {

class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer() { reset(); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Pages for size bytes, untouched until used; false when none are had.
  bool allocate(size_t size);
  void reset();

  uint8_t* get() const { return _bytes; }
  bool empty() const { return _bytes == nullptr; }

 private:
  uint8_t* _bytes = nullptr;
  size_t _size = 0;
};

}  // namespace movik

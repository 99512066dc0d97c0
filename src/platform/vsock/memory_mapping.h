// Sole owner of one mapping of a file into this process: unmapped once, when
// released.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace movik {

class MemoryMapping {
 public:
  MemoryMapping() = default;
  MemoryMapping(void* base, size_t length) : _base(base), _length(length) {}
  MemoryMapping(const MemoryMapping&) = delete;
  MemoryMapping& operator=(const MemoryMapping&) = delete;
  MemoryMapping(MemoryMapping&& other) noexcept
      : _base(std::exchange(other._base, nullptr)), _length(std::exchange(other._length, 0)) {}
  MemoryMapping& operator=(MemoryMapping&& other) noexcept {
    if (this != &other) {
      reset();
      _base = std::exchange(other._base, nullptr);
      _length = std::exchange(other._length, 0);
    }
    return *this;
  }
  ~MemoryMapping() { reset(); }

  // Maps length bytes of the descriptor, shared with every other mapping of
  // it; none when the system refuses.
  static MemoryMapping ofFile(int fd, size_t length) {
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return MemoryMapping();
    return MemoryMapping(base, length);
  }

  uint8_t* bytes() const { return static_cast<uint8_t*>(_base); }
  size_t length() const { return _length; }
  bool valid() const { return _base != nullptr; }

  void reset() {
    if (_base) munmap(_base, _length);
    _base = nullptr;
    _length = 0;
  }

 private:
  void* _base = nullptr;
  size_t _length = 0;
};

}  // namespace movik

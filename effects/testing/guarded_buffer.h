// A test buffer whose last byte sits just before an inaccessible page, so that a kernel
// reading or writing past its end faults.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace effects::testing {

class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size) : size_(size) {
    const size_t page = PageSize();
    // Rounds the size up to whole pages and adds one for the guard: 5000 bytes with 4096-byte
    // pages need 2 + 1 pages, 12288 bytes.
    mapped_ = ((size + page - 1) / page + 1) * page;
#ifdef _WIN32
    base_ = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, mapped_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    // After a failed mapping `data()` stays null while `size()` still gives the requested size.
    if (base_ == nullptr) return;
    DWORD previous;
    VirtualProtect(base_ + mapped_ - page, page, PAGE_NOACCESS, &previous);
#else
    base_ = static_cast<uint8_t*>(
        mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      return;
    }
    mprotect(base_ + mapped_ - page, page, PROT_NONE);
#endif
    // For those 5000 bytes the data starts at offset 3192 and ends at 8192, where the guard page
    // begins. The slack before it is accessible, so a small underrun does not fault.
    data_ = base_ + mapped_ - page - size;
  }
  ~GuardedBuffer() {
    if (!base_) return;
#ifdef _WIN32
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, mapped_);
#endif
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return data_; }
  // The data is placed by its end, so it is aligned for floats only when the size is a multiple of
  // `sizeof(float)`.
  float* floats() { return reinterpret_cast<float*>(data_); }
  size_t size() const { return size_; }

 private:
  static size_t PageSize() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
  }

  size_t size_;
  size_t mapped_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

}  // namespace effects::testing

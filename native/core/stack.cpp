#include "core/stack.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#ifdef __linux__
#include <pthread.h>
#endif

namespace velmora {

namespace {

struct StackBounds {
  std::uintptr_t low = 0;
  std::size_t size = 0;
  bool known = false;
  bool asked = false;
};
thread_local StackBounds bounds;

void find_bounds() noexcept {
  bounds.asked = true;
#ifdef __linux__
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* address = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &address, &size) == 0 && size > 0) {
    bounds.low = reinterpret_cast<std::uintptr_t>(address);
    bounds.size = size;
    bounds.known = true;
  }
  pthread_attr_destroy(&attr);
#endif
}

}  // namespace

bool stack_nearly_exhausted() noexcept {
  if (!bounds.asked) find_bounds();
  if (!bounds.known) return false;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // Frames kept off the stack (as some sanitizers do) say nothing about it.
  if (here < bounds.low || here >= bounds.low + bounds.size) return false;
  // Room for the Python code a walk level calls into, however deep the walk is.
  const std::size_t reserve = std::min<std::size_t>(bounds.size / 4, std::size_t{256} * 1024);
  return here < bounds.low + reserve;
}

}  // namespace velmora

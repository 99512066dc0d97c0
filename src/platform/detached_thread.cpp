#include "platform/detached_thread.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <new>

namespace movik {
namespace {

constexpr bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

constexpr size_t kSanitizedStack = 1024 * 1024;

void* threadMain(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

}  // namespace

size_t threadStackSize(size_t plain) { return sanitizedBuild() ? std::max(plain, kSanitizedStack) : plain; }

bool startDetachedThread(std::function<void()> body, size_t stackSize) {
  auto* owned = new (std::nothrow) std::function<void()>(std::move(body));
  if (owned == nullptr) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete owned;
    return false;
  }
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackSize > 0) pthread_attr_setstacksize(&attributes, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
  pthread_t thread;
  int failed = pthread_create(&thread, &attributes, threadMain, owned);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    delete owned;
    return false;
  }
  return true;
}

}  // namespace movik

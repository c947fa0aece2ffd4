// GoogleTest's Notification for the Windows build.
//
// On Windows GoogleTest is thread-safe through its own Win32 code, except
// for this one class, which it builds on std::mutex and
// std::condition_variable; the mingw win32 thread model has neither. The
// build force-includes this header into GoogleTest and the tests, so the
// class is ours, on a platform event, and GoogleTest's own is skipped.
#ifndef VARENTA_TESTS_WINE_GTEST_NOTIFICATION_H
#define VARENTA_TESTS_WINE_GTEST_NOTIFICATION_H

#ifdef __cplusplus

#include "platform/platform.h"

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
 public:
  Notification() : event_(plat::CreateEvent(true, false, nullptr)) {}
  ~Notification() {
    if (event_ != nullptr) {
      plat::CloseHandle(event_);
    }
  }
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() { plat::SetEvent(event_); }
  void WaitForNotification() { plat::WaitForSingleObject(event_, plat::kInfinite); }

 private:
  plat::Handle event_;
};

}  // namespace internal
}  // namespace testing

#endif  // __cplusplus

#endif  // VARENTA_TESTS_WINE_GTEST_NOTIFICATION_H

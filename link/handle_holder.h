// Owns one platform handle or nothing; closes it when given another or
// destroyed.
#ifndef VARENTA_LINK_HANDLE_HOLDER_H
#define VARENTA_LINK_HANDLE_HOLDER_H

#include "platform/platform.h"

class HandleHolder {
 public:
  HandleHolder() = default;
  HandleHolder(const HandleHolder&) = delete;
  HandleHolder& operator=(const HandleHolder&) = delete;
  ~HandleHolder() { Reset(nullptr); }

  void Reset(plat::Handle h) {
    if (handle_ != nullptr && handle_ != plat::InvalidHandle()) plat::CloseHandle(handle_);
    handle_ = h;
  }
  plat::Handle Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != plat::InvalidHandle(); }

 private:
  plat::Handle handle_ = nullptr;
};

#endif  // VARENTA_LINK_HANDLE_HOLDER_H

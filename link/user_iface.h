// One pipe connection to the service: wait for the pipe, open it, run the
// handshake, then exact-length reads and writes for one request.
#ifndef VARENTA_LINK_USER_IFACE_H
#define VARENTA_LINK_USER_IFACE_H

#include <cstdint>

#include "platform/platform.h"
#include "protocol/pipe/handshake.h"

class CUserIface {
 public:
  CUserIface();
  virtual ~CUserIface();
  CUserIface(const CUserIface&) = delete;
  CUserIface& operator=(const CUserIface&) = delete;

  int32_t Connect(const char* pipeName);
  // True only when all count bytes moved; a field that arrives in pieces is
  // joined here.
  bool Read(void* buffer, uint32_t count);
  // The next count bytes when they are already in the read-ahead (see
  // ByteSource::Take); never reads from the pipe.
  const uint8_t* Take(uint32_t count);
  bool Write(const void* buffer, uint32_t count);
  void Close();

  plat::Handle pipe;

 private:
  // Bytes that arrived beyond the field being read. A reply comes as many
  // small fields; taking whatever the pipe has ready in one call, instead of
  // one call per field, keeps a large snapshot from costing a system call
  // for every few bytes. A field that cannot be completed still fails on
  // its own read, so every failure keeps its site. A snapshot of thousands
  // of devices is a megabyte or more: this size takes it in a few dozen
  // calls.
  static constexpr uint32_t kReadAheadSize = 64 * 1024;
  uint8_t readAhead_[kReadAheadSize];
  uint32_t aheadBegin_ = 0;
  uint32_t aheadEnd_ = 0;
};

#endif  // VARENTA_LINK_USER_IFACE_H

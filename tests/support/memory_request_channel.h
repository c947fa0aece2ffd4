// A client's connection over memory, for the handler tests and the fuzzer.
#ifndef VARENTA_TESTS_SUPPORT_MEMORY_REQUEST_CHANNEL_H
#define VARENTA_TESTS_SUPPORT_MEMORY_REQUEST_CHANNEL_H

#include <cstdint>
#include <utility>
#include <vector>

#include "service/ipc/request_channel.h"

namespace varentad {

// input is what the client sent.
class MemoryRequestChannel : public RequestChannel {
 public:
  explicit MemoryRequestChannel(std::vector<uint8_t> input) : memory(std::move(input)) {}
  bool Read(void* data, uint32_t count) override { return memory.Read(data, count); }
  bool Write(const void* data, uint32_t count) override { return memory.Write(data, count); }
  bool Flush() override {
    ++flushes;
    return true;
  }
  MemoryChannel memory;
  int flushes = 0;
};

}  // namespace varentad

#endif  // VARENTA_TESTS_SUPPORT_MEMORY_REQUEST_CHANNEL_H

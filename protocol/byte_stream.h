// Where the wire codec reads from and writes to: the pipe in production, a
// memory buffer in tests, fuzzers and benchmarks.
#ifndef VARENTA_PROTOCOL_BYTE_STREAM_H
#define VARENTA_PROTOCOL_BYTE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Read and Write move exactly count bytes or fail. A failure leaves its
// reason in plat::GetLastError(), which the raising site records.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual bool Read(void* data, uint32_t count) = 0;
  // When `count` bytes have already arrived, consumes them and returns
  // where they lie (valid until the next call); otherwise nullptr, with
  // nothing consumed and nothing waited for. A decoder takes a run of
  // fixed fields in one step this way, and reads them one by one, each
  // failing at its own site, only when the run is not all there yet.
  virtual const uint8_t* Take(uint32_t count) {
    static_cast<void>(count);
    return nullptr;
  }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Write(const void* data, uint32_t count) = 0;
};

// Both directions of one connection.
class ByteChannel : public ByteSource, public ByteSink {};

// A channel over memory: reads consume `input`, writes append to `output`.
// Reading past the end fails with the broken-pipe error, as a pipe whose
// far end has closed does; a write fails once `writeLimit` bytes are out.
class MemoryChannel : public ByteChannel {
 public:
  explicit MemoryChannel(std::vector<uint8_t> input = {});
  bool Read(void* data, uint32_t count) override;
  const uint8_t* Take(uint32_t count) override;
  bool Write(const void* data, uint32_t count) override;

  std::vector<uint8_t> input;
  size_t readPos = 0;
  std::vector<uint8_t> output;
  size_t writeLimit = SIZE_MAX;
};

#endif  // VARENTA_PROTOCOL_BYTE_STREAM_H

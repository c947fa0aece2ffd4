// What the fuzz targets share: running a decoder that raises, checking
// what must hold whatever the input, and taking parameters off the front
// of an input.
#ifndef VARENTA_TESTS_FUZZ_FUZZ_SUPPORT_H
#define VARENTA_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocol/pipe/exception_ex.h"

// A property that every input must keep. A broken one aborts, which the
// fuzzer and the replay both report with the input that broke it.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace fuzz {

// How a decoder call ended: whole, or with the record it raised.
struct Outcome {
  bool raised = false;
  uint16_t module = 0;
  uint16_t line = 0;
  uint32_t code = 0;
};

// Runs body; a raised record is taken apart and deleted. Anything else
// that escapes is a fault and ends the run.
template <typename Body>
Outcome Run(Body body) {
  Outcome outcome;
  try {
    body();
  } catch (CExceptionEx* e) {
    outcome.raised = true;
    outcome.module = e->module;
    outcome.line = e->line;
    outcome.code = e->code;
    delete e;
  }
  return outcome;
}

// Parameters off the front of an input; once it runs dry every value is 0.
// What is left is the other side's bytes.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t U32() {
    uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) value |= static_cast<uint32_t>(U8()) << shift;
    return value;
  }
  std::vector<uint8_t> Rest() const { return std::vector<uint8_t>(data_ + pos_, data_ + size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace fuzz

#endif  // VARENTA_TESTS_FUZZ_FUZZ_SUPPORT_H

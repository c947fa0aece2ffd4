// Where a request ends, found as its bytes arrive: the pipe server reads a
// request whole before a worker decodes it, without a worker waiting for
// the client. The framer knows each command's fields and their bounds, so
// no request grows past what its bounds allow (a whole policy of 65535
// rules with three 1024-byte texts each, about 203 MB, is the largest).
#ifndef VARENTA_SERVICE_IPC_REQUEST_FRAMER_H
#define VARENTA_SERVICE_IPC_REQUEST_FRAMER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace varentad {

class RequestFramer {
 public:
  enum class State { kNeedMore, kComplete, kMalformed };

  // For the body that follows this command code.
  explicit RequestFramer(uint32_t command);

  // bytes is all of the body that has arrived so far (the same bytes
  // again, with more behind them, on every call); what was looked at once
  // is not looked at again. Malformed: error() says why, in the words
  // the codec would have used.
  State Scan(const uint8_t* bytes, size_t size);
  const std::string& error() const { return error_; }
  // The body's length once complete.
  size_t length() const { return pos_; }

  // The most a body of any command may hold.
  static size_t MostBodyBytes();

  // One field of a body; the tables of each command's fields are in the
  // source file.
  struct Step;

 private:
  const Step* Current() const;
  void Advance();

  const Step* steps_ = nullptr;
  size_t stepCount_ = 0;
  size_t step_ = 0;
  size_t pos_ = 0;
  uint32_t rulesLeft_ = 0;
  size_t ruleStep_ = 0;
  std::string error_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_REQUEST_FRAMER_H

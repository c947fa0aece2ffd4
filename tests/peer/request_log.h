// What the peer received: one record per request read whole, kept in
// memory for in-process tests and written as text lines to a log file.
#ifndef VARENTA_TESTS_PEER_REQUEST_LOG_H
#define VARENTA_TESTS_PEER_REQUEST_LOG_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/peer/lock.h"
#include "tests/peer/scenario.h"

namespace peer {

// One decoded request field, in wire order.
struct Field {
  bool isText = false;
  bool missing = false;  // 0x300B's ask when the client never sent it
  uint32_t number = 0;
  std::string text;
};

struct RequestRecord {
  uint32_t connection = 0;          // 1 for the first accepted connection
  std::vector<uint32_t> handshake;  // session id and process id words, as received
  uint32_t command = 0;
  bool known = true;  // false: an unknown command code
  std::vector<Field> fields;
  std::vector<RuleSpec> rules;  // 0x300C

  uint32_t Number(size_t index) const { return fields.at(index).number; }
  const std::string& Text(size_t index) const { return fields.at(index).text; }
};

// A text in double quotes, with \n, \t, \\, \" and \xHH for other bytes
// outside the printable range.
std::string QuoteText(const std::string& text);
// The log lines of one request (0x300C gives one more per rule).
std::vector<std::string> FormatRequest(const RequestRecord& record);

class RequestLog {
 public:
  RequestLog() = default;
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Starts writing lines to `path` (truncated). False when it cannot.
  bool OpenFile(const std::string& path);
  // Records the request and writes its lines at once, flushed.
  void Append(const RequestRecord& record);

  std::vector<RequestRecord> Records() const;
  std::vector<std::string> Lines() const;

 private:
  mutable Mutex mutex_;
  std::FILE* file_ = nullptr;
  std::vector<RequestRecord> records_;
  std::vector<std::string> lines_;
  // Per record: where its lines begin in lines_ and in the file.
  std::vector<size_t> firstLine_;
  std::vector<long> firstByte_;
  long bytes_ = 0;
};

}  // namespace peer

#endif  // VARENTA_TESTS_PEER_REQUEST_LOG_H

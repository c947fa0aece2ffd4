#include "tests/peer/request_log.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace peer {

std::string QuoteText(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u > 0x7E) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

namespace {

std::string CommandText(uint32_t command) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%04X", static_cast<unsigned>(command));
  return buffer;
}

std::string Hex(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", static_cast<unsigned>(value));
  return buffer;
}

std::string RuleLine(const RuleSpec& r) {
  return "  rule " + Hex(r.criteria) + " " + Hex(r.vid) + " " + Hex(r.pid) + " " + Hex(r.usbClass) +
         " " + Hex(r.usbSubclass) + " " + Hex(r.usbProtocol) + " " + QuoteText(r.usbPort) + " " +
         QuoteText(r.serial) + " " + QuoteText(r.name);
}

}  // namespace

std::vector<std::string> FormatRequest(const RequestRecord& record) {
  std::string line = CommandText(record.command);
  if (!record.known) return {line + " ?"};
  for (const Field& f : record.fields) {
    line += ' ';
    line += f.missing ? "-" : f.isText ? QuoteText(f.text) : std::to_string(f.number);
  }
  std::vector<std::string> lines{line};
  for (const RuleSpec& rule : record.rules) lines.push_back(RuleLine(rule));
  return lines;
}

RequestLog::~RequestLog() {
  if (file_) std::fclose(file_);
}

bool RequestLog::OpenFile(const std::string& path) {
  Lock hold(mutex_);
  if (file_) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  // What was recorded before the file was opened goes in first.
  for (const std::string& line : lines_) {
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
  }
  std::fflush(file_);
  return true;
}

// Requests are kept in the order their connections were accepted, not the
// order their threads got round to logging them: a policy size query is
// logged only when the client's closing ask word arrives, and the client may
// already be on its next connection by then. Almost every record comes last
// and is simply appended; a late one has its lines put in their place and
// the file rewritten from there on (it only grows, so nothing is left over).
void RequestLog::Append(const RequestRecord& record) {
  Lock hold(mutex_);
  auto later = std::upper_bound(records_.begin(), records_.end(), record.connection,
                                [](uint32_t connection, const RequestRecord& r) {
                                  return connection < r.connection;
                                });
  const size_t at = static_cast<size_t>(later - records_.begin());
  const size_t firstLine = at == records_.size() ? lines_.size() : firstLine_[at];
  const long firstByte = at == records_.size() ? bytes_ : firstByte_[at];
  std::vector<std::string> added = FormatRequest(record);
  long addedBytes = 0;
  for (const std::string& line : added) addedBytes += static_cast<long>(line.size() + 1);

  records_.insert(later, record);
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(firstLine),
                std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  firstLine_.insert(firstLine_.begin() + static_cast<std::ptrdiff_t>(at), firstLine);
  firstByte_.insert(firstByte_.begin() + static_cast<std::ptrdiff_t>(at), firstByte);
  for (size_t i = at + 1; i < records_.size(); ++i) {
    firstLine_[i] += added.size();
    firstByte_[i] += addedBytes;
  }
  bytes_ += addedBytes;
  if (!file_) return;
  if (std::fseek(file_, firstByte, SEEK_SET) != 0) return;
  for (size_t i = firstLine; i < lines_.size(); ++i) {
    std::fputs(lines_[i].c_str(), file_);
    std::fputc('\n', file_);
  }
  std::fflush(file_);
}

std::vector<RequestRecord> RequestLog::Records() const {
  Lock hold(mutex_);
  return records_;
}

std::vector<std::string> RequestLog::Lines() const {
  Lock hold(mutex_);
  return lines_;
}

}  // namespace peer

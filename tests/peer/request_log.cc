#include "tests/peer/request_log.h"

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
  return "  rule " + Hex(r.criteria) + " " + Hex(r.vid) + " " + Hex(r.pid) + " " +
         Hex(r.usbClass) + " " + Hex(r.usbSubclass) + " " + Hex(r.usbProtocol) + " " +
         QuoteText(r.usbPort) + " " + QuoteText(r.serial) + " " + QuoteText(r.name);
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
  return file_ != nullptr;
}

void RequestLog::Append(const RequestRecord& record) {
  std::vector<std::string> lines = FormatRequest(record);
  Lock hold(mutex_);
  records_.push_back(record);
  for (const std::string& line : lines) {
    lines_.push_back(line);
    if (file_) {
      std::fputs(line.c_str(), file_);
      std::fputc('\n', file_);
    }
  }
  if (file_) std::fflush(file_);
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

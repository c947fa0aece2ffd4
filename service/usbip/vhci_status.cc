#include "service/usbip/vhci_status.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace varentad {
namespace {

// A whole field as an unsigned number in the given base, within 32 bits.
bool ParseNumber(const std::string& field, int base, uint32_t* value) {
  if (field.empty() || field.size() > 16 || field[0] == '-' || field[0] == '+') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(field.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool ParsePortLine(const std::string& line, VhciPort* port) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  std::string field;
  while (fields.size() < 8 && in >> field) fields.push_back(field);
  if (fields.size() != 7) return false;
  if (fields[0] != "hs" && fields[0] != "ss") return false;
  port->superSpeed = fields[0] == "ss";
  if (!ParseNumber(fields[1], 10, &port->port) || !ParseNumber(fields[2], 10, &port->state) ||
      !ParseNumber(fields[3], 10, &port->speed) || !ParseNumber(fields[4], 16, &port->devid)) {
    return false;
  }
  // Some kernels showed a socket address here instead of the descriptor;
  // the port's state stays readable either way.
  if (!ParseNumber(fields[5], 10, &port->sockfd)) port->sockfd = 0;
  port->localBusid = fields[6];
  return true;
}

}  // namespace

std::vector<VhciPort> ParseVhciStatus(const std::string& text) {
  std::vector<VhciPort> ports;
  size_t start = 0;
  for (size_t lines = 0; start < text.size() && lines < kMaxVhciStatusLines; ++lines) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    VhciPort port;
    if (ParsePortLine(text.substr(start, end - start), &port)) ports.push_back(port);
    start = end + 1;
  }
  return ports;
}

}  // namespace varentad

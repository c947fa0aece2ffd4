// The vhci driver's `status` file as the kernel writes it: whatever the
// text, the parser keeps to its line bound, and every port it reports is
// one a line of the text spelled, so that printing it again in the
// driver's own layout reads back the same.
#include <cstdio>
#include <string>
#include <vector>

#include "service/usbip/vhci_status.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string PortLine(const varentad::VhciPort& p) {
  char head[128];
  std::snprintf(head, sizeof head, "%s %04u %03u %03u %08x %06u ", p.superSpeed ? "ss" : "hs",
                p.port, p.state, p.speed, p.devid, p.sockfd);
  return head + p.localBusid + "\n";
}

bool Same(const varentad::VhciPort& a, const varentad::VhciPort& b) {
  return a.superSpeed == b.superSpeed && a.port == b.port && a.state == b.state &&
         a.speed == b.speed && a.devid == b.devid && a.sockfd == b.sockfd &&
         a.localBusid == b.localBusid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<varentad::VhciPort> ports = varentad::ParseVhciStatus(text);

  size_t lines = 0;
  for (size_t at = 0; at < text.size(); ++lines) {
    const size_t end = text.find('\n', at);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  FUZZ_CHECK(ports.size() <= lines && ports.size() <= varentad::kMaxVhciStatusLines);
  // No header line: a file of kMaxVhciStatusLines ports must fit whole.
  std::string again;
  for (const varentad::VhciPort& p : ports) {
    // A bus id is one field: not empty, no blank or line end inside.
    FUZZ_CHECK(!p.localBusid.empty());
    FUZZ_CHECK(p.localBusid.find_first_of(" \t\n\v\f\r") == std::string::npos);
    again += PortLine(p);
  }
  const std::vector<varentad::VhciPort> back = varentad::ParseVhciStatus(again);
  FUZZ_CHECK(back.size() == ports.size());
  for (size_t i = 0; i < ports.size(); ++i) FUZZ_CHECK(Same(back[i], ports[i]));
  return 0;
}

// usbip-probe: the service's USB/IP client code as a command, for tests
// that must run it where the service cannot go (inside a network namespace
// of its own, say) and compare what it prints.
//
//   usbip-probe list HOST PORT [TIMEOUT_MS]
//   usbip-probe import HOST PORT BUSID [TIMEOUT_MS]
//   usbip-probe descriptor HOST PORT BUSID [TIMEOUT_MS]   import, then read
//                                                         the device descriptor
//   usbip-probe watch HOST PORT MS     the poller (period 200 ms, time-out
//                                      5 s) for MS ms: a line per report,
//                                      then how long its Stop took
//   usbip-probe lists HOST PORT N TIMEOUT_MS   N lists one after another,
//                                      then how many threads the later
//                                      ones added to those the process had
//                                      after the first (lookups left
//                                      hanging)
// Exit status 0 when the operation succeeded, 1 when it failed, 2 on a
// bad command line.

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "service/usbip/server_poller.h"
#include "service/usbip/usbip_client.h"
#include "tests/support/urb_client.h"

namespace {

std::string Ipv4Text(uint32_t address) {
  if (address == 0) return "none";
  char text[INET_ADDRSTRLEN];
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

const char* CodeName(varentad::ImportResult::Code code) {
  switch (code) {
    case varentad::ImportResult::kImported: return "imported";
    case varentad::ImportResult::kBusy: return "busy";
    case varentad::ImportResult::kNotFound: return "not-found";
    case varentad::ImportResult::kRefused: return "refused";
    case varentad::ImportResult::kUnreachable: return "unreachable";
    case varentad::ImportResult::kBadReply: return "bad-reply";
    case varentad::ImportResult::kNoReply: return "no-reply";
  }
  return "?";
}

int List(const std::string& host, uint16_t port, uint32_t timeoutMs) {
  const varentad::ListResult r = varentad::ListDevices(host, port, timeoutMs);
  if (!r.view.reachable) {
    std::printf("unreachable: %s\n", r.reason.c_str());
    return 1;
  }
  std::printf("reachable: %zu devices, ipv4 %s\n", r.view.devices.size(),
              Ipv4Text(r.view.ipAddress).c_str());
  // A success should carry no reason; one that does is shown.
  if (!r.reason.empty()) std::printf("reason: %s\n", r.reason.c_str());
  for (const varentad::RemoteDevice& d : r.view.devices) {
    std::printf("device %s %04x:%04x speed %u class %02x/%02x/%02x\n", d.busid.c_str(), d.vid,
                d.pid, d.speed, d.usbClass, d.usbSubclass, d.usbProtocol);
  }
  return 0;
}

int Import(const std::string& host, uint16_t port, const std::string& busid, uint32_t timeoutMs,
           bool readDescriptor) {
  const varentad::ImportResult r = varentad::Import(host, port, busid, timeoutMs);
  if (r.code != varentad::ImportResult::kImported) {
    std::printf("%s: %s\n", CodeName(r.code), r.reason.c_str());
    return 1;
  }
  std::printf("imported %s devid 0x%08x speed %u %04x:%04x\n", r.device.busid.c_str(), r.devid,
              r.device.speed, r.device.vid, r.device.pid);
  if (!readDescriptor) return 0;
  usbip::Urb reply;
  std::string why;
  if (!varentad::ControlIn(r.fd.get(), r.devid, 1, {0x80, 6, 0, 1, 0, 0, 18, 0}, timeoutMs, &reply,
                           &why)) {
    std::printf("descriptor: %s\n", why.c_str());
    return 1;
  }
  std::printf("descriptor status %d:", reply.ret.status);
  for (uint8_t b : reply.data) std::printf(" %02x", b);
  std::printf("\n");
  return reply.ret.status == 0 ? 0 : 1;
}

int Watch(const std::string& host, uint16_t port, uint32_t ms) {
  std::mutex mutex;
  varentad::ServerPoller poller(
      {200, 5000},
      [&](uint32_t, const varentad::ServerView& view) {
        std::lock_guard<std::mutex> lock(mutex);
        std::printf("report %s, %zu devices\n", view.reachable ? "reachable" : "unreachable",
                    view.devices.size());
        std::fflush(stdout);
      },
      [&](varentad::LogLevel, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        std::printf("log %s\n", line.c_str());
        std::fflush(stdout);
      });
  poller.Watch(1, host, port);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const auto start = std::chrono::steady_clock::now();
  poller.Stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("stopped in %lld ms\n", static_cast<long long>(took.count()));
  return 0;
}

size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

int Lists(const std::string& host, uint16_t port, uint32_t count, uint32_t timeoutMs) {
  // Counted from after the first list, whose lookup may be left hanging:
  // a sanitizer's runtime also starts a thread of its own with the first.
  size_t after = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const varentad::ListResult r = varentad::ListDevices(host, port, timeoutMs);
    std::printf("%s\n", r.view.reachable ? "reachable" : r.reason.c_str());
    if (i == 0) after = ThreadCount();
  }
  std::printf("new threads %zu\n", ThreadCount() - after);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: usbip-probe list HOST PORT [TIMEOUT_MS]\n"
      "       usbip-probe import|descriptor HOST PORT BUSID [TIMEOUT_MS]\n"
      "       usbip-probe watch HOST PORT MS\n"
      "       usbip-probe lists HOST PORT N TIMEOUT_MS\n";
  if (argc < 4) {
    std::fputs(usage.c_str(), stderr);
    return 2;
  }
  const std::string command = argv[1];
  const std::string host = argv[2];
  const uint16_t port = static_cast<uint16_t>(std::stoul(argv[3]));
  if (command == "list") {
    return List(host, port, argc > 4 ? static_cast<uint32_t>(std::stoul(argv[4])) : 5000);
  }
  if (command == "lists" && argc >= 6) {
    return Lists(host, port, static_cast<uint32_t>(std::stoul(argv[4])),
                 static_cast<uint32_t>(std::stoul(argv[5])));
  }
  if (command == "watch" && argc >= 5) {
    return Watch(host, port, static_cast<uint32_t>(std::stoul(argv[4])));
  }
  if ((command == "import" || command == "descriptor") && argc >= 5) {
    const uint32_t timeoutMs = argc > 5 ? static_cast<uint32_t>(std::stoul(argv[5])) : 5000;
    return Import(host, port, argv[4], timeoutMs, command == "descriptor");
  }
  std::fputs(usage.c_str(), stderr);
  return 2;
}

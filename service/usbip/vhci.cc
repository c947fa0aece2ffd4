#include "service/usbip/vhci.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <thread>

#include "protocol/usbip/usbip_wire.h"
#include "service/host/files.h"
#include "service/host/log.h"

namespace varentad {
namespace {

// Controllers beyond this are not looked for (Debian's kernel has 8, each
// with a high-speed and a super-speed hub of 15 ports).
constexpr int kMaxControllers = 64;
// Bytes of one status file that are read: 30 ports of ~40 bytes each, with
// room to spare; what lies beyond is not looked at.
constexpr size_t kMaxStatusBytes = 64 * 1024;

constexpr auto kDetachSettle = std::chrono::seconds(2);
constexpr auto kNotReadyPause = std::chrono::milliseconds(50);

bool ReadText(const std::string& path, std::string* text) {
  return ReadFileBounded(path, kMaxStatusBytes, Longer::kCut, text);
}

bool NeedsSuperSpeedPort(uint32_t speed) { return speed >= usbip::kSpeedSuper; }

}  // namespace

bool VhciPortCarries(const VhciPort& port, uint32_t devid, uint32_t sockfd) {
  // Until the hub has enumerated the device the driver shows the port as
  // not assigned with neither device id nor socket: nothing to compare, and
  // the port is not free. Once in use the next reading tells whose it is.
  if (port.state == kVhciPortNotAssigned) return true;
  return port.state == kVhciPortInUse && port.devid == devid && port.sockfd == sockfd;
}

VhciAttacher::VhciAttacher(const std::string& sysfsRoot, const std::string& recordDir)
    : dir_(sysfsRoot + "/devices/platform/vhci_hcd.0"), recordDir_(recordDir) {}

bool VhciAttacher::ReadPorts(std::vector<VhciPort>* ports) const {
  ports->clear();
  for (int c = 0; c < kMaxControllers; ++c) {
    std::string text;
    const std::string name = c == 0 ? "/status" : "/status." + std::to_string(c);
    if (!ReadText(dir_ + name, &text)) return c > 0;
    std::vector<VhciPort> more = ParseVhciStatus(text);
    ports->insert(ports->end(), more.begin(), more.end());
  }
  return true;
}

bool VhciAttacher::WriteFile(const std::string& name, const std::string& line, int* error) const {
  int fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  *error = n < 0 ? errno : 0;
  ::close(fd);
  return n == static_cast<ssize_t>(line.size());
}

VhciAttacher::Result VhciAttacher::Attach(int sockfd, uint32_t devid, uint32_t speed,
                                          const Target& target,
                                          std::chrono::steady_clock::time_point deadline,
                                          const PortFn& onPortChosen) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  Result result;
  result.speed = speed;
  // Ports that answered EBUSY while status still showed them free are not
  // tried again, so a driver that keeps saying so cannot spin us.
  std::set<uint32_t> busy;
  for (;;) {
    std::vector<VhciPort> ports;
    if (!ReadPorts(&ports)) {
      result.outcome = Outcome::kNoDriver;
      return result;
    }
    const bool super = NeedsSuperSpeedPort(result.speed);
    auto free = std::find_if(ports.begin(), ports.end(), [&](const VhciPort& p) {
      return p.Free() && p.superSpeed == super && busy.count(p.port) == 0;
    });
    if (free == ports.end()) {
      result.outcome = Outcome::kNoFreePort;
      return result;
    }
    if (onPortChosen) onPortChosen(free->port);
    // Recorded before the write: a service that dies right after the
    // attach still finds its port on the next start. A record whose port
    // never took the connection is not recovered (status does not match).
    VhciRecord record;
    record.port = free->port;
    record.serverId = target.serverId;
    record.host = target.host;
    record.serverPort = target.serverPort;
    record.busid = target.busid;
    record.sockfd = static_cast<uint32_t>(sockfd);
    record.devid = devid;
    std::string why;
    const bool recorded = WriteVhciRecord(recordDir_, record, &why);
    if (!recorded) Log("vhci port " + std::to_string(free->port) + ": not recorded: " + why);
    char line[64];
    std::snprintf(line, sizeof line, "%u %d %u %u", free->port, sockfd, devid, result.speed);
    int error = 0;
    if (WriteFile("attach", line, &error)) {
      result.outcome = Outcome::kAttached;
      result.port = free->port;
      result.error = 0;
      ::close(sockfd);
      return result;
    }
    if (recorded) RemoveVhciRecord(recordDir_, free->port);
    result.error = error;
    if (error == EBUSY) {
      busy.insert(free->port);
    } else if (error == EINVAL && result.speed == usbip::kSpeedSuperPlus) {
      // Drivers from before super-speed-plus support take it as super speed.
      result.speed = usbip::kSpeedSuper;
    } else if (error == EAGAIN) {
      std::this_thread::sleep_for(kNotReadyPause);
    } else {
      result.outcome = Outcome::kRefused;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.outcome = Outcome::kTimedOut;
      return result;
    }
  }
}

bool VhciAttacher::Detach(uint32_t port, int* error) {
  const bool ok = WriteFile("detach", std::to_string(port), error);
  // Refused means the port is not in use: either way it carries nothing of ours.
  {
    std::lock_guard<std::mutex> lock(recordMutex_);
    RemoveVhciRecord(recordDir_, port);
  }
  if (!ok) return false;
  // The driver frees the port after the write returns; wait for it so that
  // a new attach right after does not find it still taken.
  const auto until = std::chrono::steady_clock::now() + kDetachSettle;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<VhciPort> ports;
    if (!ReadPorts(&ports)) break;
    auto p =
        std::find_if(ports.begin(), ports.end(), [&](const VhciPort& v) { return v.port == port; });
    if (p == ports.end() || p->Free()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void VhciAttacher::ForgetRecord(uint32_t port, uint32_t devid, uint32_t sockfd) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  VhciRecord r;
  if (ReadVhciRecord(recordDir_, port, &r) && r.devid == devid && r.sockfd == sockfd) {
    RemoveVhciRecord(recordDir_, port);
  }
}

std::vector<VhciRecord> VhciAttacher::Recover() {
  std::lock_guard<std::mutex> lock(recordMutex_);
  std::vector<VhciRecord> alive;
  std::vector<VhciPort> ports;
  if (!ReadPorts(&ports)) return alive;  // no driver: keep records for later
  for (const VhciRecord& r : ReadVhciRecords(recordDir_)) {
    auto p = std::find_if(ports.begin(), ports.end(),
                          [&](const VhciPort& v) { return v.port == r.port; });
    if (p != ports.end() && VhciPortCarries(*p, r.devid, r.sockfd)) {
      alive.push_back(r);
    } else {
      RemoveVhciRecord(recordDir_, r.port);
    }
  }
  std::sort(alive.begin(), alive.end(),
            [](const VhciRecord& a, const VhciRecord& b) { return a.port < b.port; });
  return alive;
}

}  // namespace varentad

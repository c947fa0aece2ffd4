// Attaching imported USB/IP connections to the kernel's vhci_hcd through
// its sysfs files at SYSFS/devices/platform/vhci_hcd.0 (or a stand-in tree
// there), and finding them again after a restart.
#ifndef VARENTA_SERVICE_USBIP_VHCI_H
#define VARENTA_SERVICE_USBIP_VHCI_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/usbip/vhci_records.h"
#include "service/usbip/vhci_status.h"

namespace varentad {

class VhciAttacher {
 public:
  // recordDir holds one record per attached port (VhciRecord).
  VhciAttacher(const std::string& sysfsRoot, const std::string& recordDir);

  // Which device of which server a connection carries.
  struct Target {
    uint32_t serverId = 0;
    std::string host;
    uint16_t serverPort = 0;
    std::string busid;
  };

  enum class Outcome {
    kAttached,
    kNoDriver,    // no readable status file: vhci_hcd not loaded
    kNoFreePort,  // every port of the device's speed is taken
    kRefused,     // the driver refused the line (EINVAL and others)
    kTimedOut,    // the bound passed while ports kept being taken
  };
  struct Result {
    Outcome outcome = Outcome::kRefused;
    uint32_t port = 0;   // on kAttached
    uint32_t speed = 0;  // the speed the driver took (6 may become 5)
    int error = 0;       // errno of the last refused write
  };

  // Writes "port sockfd devid speed" to `attach`, choosing a free port of
  // the device's speed from `status`; a port taken meanwhile (EBUSY) makes
  // it read `status` again, and a driver that refuses speed 6 gets 5. On
  // success the driver holds its own reference to the socket: sockfd is
  // closed and the port recorded. On failure sockfd stays the caller's.
  // onPortChosen, when given, is called with each port before its attach
  // is written (one attach at a time): whatever the caller still knew of
  // that port is over, as status shows it free.
  using PortFn = std::function<void(uint32_t port)>;
  Result Attach(int sockfd, uint32_t devid, uint32_t speed, const Target& target,
                std::chrono::steady_clock::time_point deadline,
                const PortFn& onPortChosen = nullptr);

  // Writes the port to `detach` and forgets its record; waits (briefly) for
  // the driver to show the port free. False with errno in *error when the
  // driver refused (EINVAL: the port was not in use).
  bool Detach(uint32_t port, int* error);

  // Every port of every controller (`status`, `status.1`, ...); false when
  // not even `status` can be read.
  bool ReadPorts(std::vector<VhciPort>* ports) const;

  // Removes the port's record if it is of this connection (a newer attach
  // may have taken the port and recorded itself meanwhile).
  void ForgetRecord(uint32_t port, uint32_t devid, uint32_t sockfd);

  // The records whose port still shows the same connection in use (same
  // socket number and device id); records of ports that went free or were
  // reused by someone else are removed.
  std::vector<VhciRecord> Recover();

  const std::string& Dir() const { return dir_; }

 private:
  bool WriteFile(const std::string& name, const std::string& line, int* error) const;

  std::string dir_;
  std::string recordDir_;
  // One attach at a time: each records its port before it writes, and two
  // on the same free port must not undo each other's record.
  std::mutex recordMutex_;
};

// A port still carries the connection it was given.
bool VhciPortCarries(const VhciPort& port, uint32_t devid, uint32_t sockfd);

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_VHCI_H

// Notices the kernel freeing a port the service attached: the connection
// failed, the server unplugged the device, or someone else detached it.
// Reads the vhci status every interval, and at once when a udev "remove"
// event of a device on a vhci controller arrives over netlink (where the
// machine sends them).
#ifndef VARENTA_SERVICE_VHCI_WATCHER_H
#define VARENTA_SERVICE_VHCI_WATCHER_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "service/vhci.h"

namespace varentad {

class VhciWatcher {
 public:
  using DropFn = std::function<void(uint32_t port)>;

  // onDrop is called from the watcher's thread, once per watched port that
  // went free; the port is no longer watched by then.
  VhciWatcher(const VhciAttacher* attacher, DropFn onDrop, int intervalMs = 500);
  ~VhciWatcher();

  void Start();
  void Stop();

  // Watch the port while it carries this connection (device id and socket
  // number as the status file shows them).
  void Watch(uint32_t port, uint32_t devid, uint32_t sockfd);
  void Unwatch(uint32_t port);

 private:
  struct Watched {
    uint32_t devid;
    uint32_t sockfd;
  };
  void Run();
  void Check();
  bool DrainUevents();

  const VhciAttacher* attacher_;
  DropFn onDrop_;
  int intervalMs_;
  int wakeFd_ = -1;
  int ueventFd_ = -1;
  std::mutex mutex_;
  std::map<uint32_t, Watched> watched_;
  std::thread thread_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_VHCI_WATCHER_H

// Notices the kernel freeing a port the service attached: the connection
// failed, the server unplugged the device, or someone else detached it.
// Reads the vhci status every interval, and at once when a udev "remove"
// event of a device on a vhci controller arrives over netlink (where the
// machine sends them).
#ifndef VARENTA_SERVICE_USBIP_VHCI_WATCHER_H
#define VARENTA_SERVICE_USBIP_VHCI_WATCHER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "service/usbip/vhci.h"

namespace varentad {

class VhciWatcher {
 public:
  // A watch's id as Watch returned it, and its port.
  using DropFn = std::function<void(uint64_t watchId, uint32_t port)>;

  // onDrop is called from the watcher's thread, once per watch whose port
  // no longer carries its connection; the watch has ended by then.
  VhciWatcher(const VhciAttacher* attacher, DropFn onDrop, int intervalMs = 500);
  ~VhciWatcher();

  void Start();
  void Stop();

  // Watch the port while it carries this connection (device id and socket
  // number as the status file shows them). A port can hold an old watch
  // and a new one for a short while: the old device went and a new one took
  // its port before the watcher looked; each is told apart by its id.
  uint64_t Watch(uint32_t port, uint32_t devid, uint32_t sockfd);
  void Unwatch(uint64_t watchId);
  // The watch's connection is known to be gone, whatever the port shows
  // (the port was seen free and is being given to another one): its drop
  // is reported from the watcher's thread at once.
  void Retire(uint64_t watchId);

 private:
  struct Watched {
    uint32_t port;
    uint32_t devid;
    uint32_t sockfd;
    bool retired;
  };
  void Run();
  void Check();
  bool DrainUevents();
  void WakeThread();

  const VhciAttacher* attacher_;
  DropFn onDrop_;
  int intervalMs_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  int ueventFd_ = -1;
  std::mutex mutex_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, Watched> watched_;
  std::thread thread_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_VHCI_WATCHER_H

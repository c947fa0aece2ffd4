// The backend that makes remote devices live: servers polled over USB/IP,
// devices imported and attached through vhci_hcd, attached ports watched.
#ifndef VARENTA_SERVICE_USBIP_USBIP_BACKEND_H
#define VARENTA_SERVICE_USBIP_USBIP_BACKEND_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "service/usbip/backend.h"
#include "service/usbip/vhci.h"
#include "service/usbip/vhci_watcher.h"

namespace varentad {

// The USB/IP side the backend drives: the import of one device.
class UsbipImporter {
 public:
  struct Imported {
    enum Kind {
      kImported,
      kBusy,     // the server refused: the device is in use
      kGone,     // the server refused: no such device (any other refusal)
      kFailed,   // no connection, a broken reply, the time ran out
      kNoReply,  // the request was sent and not answered in time
    } kind = kFailed;
    int fd = -1;              // on kImported: the connected socket, options set
    RemoteDevice device;      // on kImported: as the import reply gave it
    uint32_t devid = 0;       // on kImported: (busnum << 16) | devnum
    std::string reason;       // otherwise: why, for the log
    bool tlsRefused = false;  // TLS stood in the way: logged at warning
  };
  virtual ~UsbipImporter() = default;
  virtual Imported Import(const std::string& host, uint16_t port, const std::string& busid,
                          uint32_t timeoutMs) = 0;
};

// The USB/IP side the backend drives: the device-list poll of each server.
class UsbipPoller {
 public:
  using PolledFn = std::function<void(uint32_t serverId, const ServerView& view)>;
  virtual ~UsbipPoller() = default;
  virtual void Start(PolledFn onPolled) = 0;
  virtual void Stop() = 0;
  virtual void Watch(uint32_t serverId, const std::string& host, uint16_t port) = 0;
  virtual void Forget(uint32_t serverId) = 0;
  // Poll again now: an attach or a drop changes what a server lists.
  virtual void PollNow(uint32_t serverId) = 0;
};

class UsbipBackend : public Backend {
 public:
  UsbipBackend(std::unique_ptr<UsbipPoller> poller, std::unique_ptr<UsbipImporter> importer,
               const std::string& sysfsRoot, const std::string& stateDir,
               int watchIntervalMs = 500);
  ~UsbipBackend() override;

  void Start(BackendListener* listener) override;
  void Stop() override;
  void WatchServer(uint32_t serverId, const std::string& host, uint16_t port) override;
  void ForgetServer(uint32_t serverId) override;
  uint32_t Attach(uint32_t serverId, const std::string& busid, uint32_t timeoutMs,
                  const ImportCheck& check) override;
  uint32_t Detach(uint32_t serverId, const std::string& busid) override;
  std::vector<AttachedDevice> Recover() override;

 private:
  using Key = std::pair<uint32_t, std::string>;  // server, busid
  struct Server {
    std::string host;
    uint16_t port = 0;
  };
  struct Attached {
    uint32_t port = 0;
    uint32_t devid = 0;
    uint32_t sockfd = 0;
    uint64_t watchId = 0;
  };
  void Track(const Key& key, uint32_t port, uint32_t devid, uint32_t sockfd);
  void OnPortFreed(uint64_t watchId, uint32_t port);
  // A port about to be given to a new connection carries nothing of ours.
  void RetirePort(uint32_t port);

  std::unique_ptr<UsbipPoller> poller_;
  std::unique_ptr<UsbipImporter> importer_;
  VhciAttacher attacher_;
  VhciWatcher watcher_;
  BackendListener* listener_ = nullptr;
  std::mutex mutex_;
  std::map<uint32_t, Server> servers_;
  std::map<Key, Attached> attached_;
  // Devices whose port was taken for a new attach, by watch: their drop is
  // reported from the watcher's thread, and their record is already gone.
  std::map<uint64_t, Key> retired_;
};

class TlsServers;

// The backend over the USB/IP client (usbip_client, server_poller): each
// server's list polled every pollMs, imports with the sockets prepared for
// vhci, attached under SYSFS, records in STATE/vhci. The servers that tls
// holds are polled and imported through TLS (null: none).
std::unique_ptr<Backend> MakeUsbipBackend(const std::string& sysfsRoot, const std::string& stateDir,
                                          uint32_t pollMs,
                                          const std::shared_ptr<const TlsServers>& tls = nullptr);

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_USBIP_BACKEND_H

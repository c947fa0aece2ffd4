/*
 * Keeps remote USB devices attached to local vhci ports and tells a listener about server polls
 * and dropped devices. Attach imports a device over the network, checks it, hands its socket to
 * the attacher and tracks the port with the watcher; Detach undoes that, and Recover takes up
 * attachments found on record. The mutex guards the maps shared by callers and by the poller's and
 * watcher's callbacks, and it is released before network work, port attaching or listener calls.
 * Start must come before polls are delivered.
 */
#include "service/usbip/usbip_backend.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "protocol/usbip/usbip_wire.h"
#include "service/host/log.h"
#include "service/usbip/import_check.h"
#include "service/usbip/server_poller.h"
#include "service/usbip/tls_servers.h"
#include "service/usbip/usbip_client.h"

namespace varentad {
namespace {

// The switch has no default, so a compiler's enum warning can point out a new outcome that lacks
// text; the final "?" covers a value outside the enum.
const char* OutcomeText(VhciAttacher::Outcome o) {
  switch (o) {
    case VhciAttacher::Outcome::kAttached: return "attached";
    case VhciAttacher::Outcome::kNoDriver: return "no vhci_hcd (is the module loaded?)";
    case VhciAttacher::Outcome::kNoFreePort: return "no free vhci port of its speed";
    case VhciAttacher::Outcome::kRefused: return "refused by vhci_hcd";
    case VhciAttacher::Outcome::kTimedOut: return "ports kept being taken until the time ran out";
  }
  return "?";
}

// Poll results of servers watched before Start would have nowhere to go:
// watching starts with Start.
class ClientPoller : public UsbipPoller {
 public:
  ClientPoller(uint32_t pollMs, std::shared_ptr<const TlsServers> tls)
      : pollMs_(pollMs), tls_(std::move(tls)) {}
  void Start(PolledFn onPolled) override {
    ServerPoller::Options options;
    options.periodMs = pollMs_;
    if (tls_) {
      // The lambda holds its own share of the table object and looks credentials up when called.
      // Capturing the credentials themselves would pin every later poll to those in force at
      // Start.
      options.tlsFor = [tls = tls_](const std::string& host, uint16_t port) {
        return tls->Find(host, port);
      };
    }
    // Held while the poller is created and the pending servers are replayed, so a concurrent Watch
    // either lands in pending_ before the replay or goes straight to poller_; none falls between
    // the two.
    std::lock_guard<std::mutex> lock(mutex_);
    poller_ = std::make_unique<ServerPoller>(options, std::move(onPolled),
                                             [](LogLevel level, const std::string& line) {
                                               Log(level, line);
                                             });
    for (const auto& w : pending_) poller_->Watch(w.first, w.second.first, w.second.second);
    pending_.clear();
  }
  void Stop() override {
    // The poller is moved out under the lock but stopped without it, so a poll callback that leads
    // back into Watch, Forget or PollNow does not block on mutex_ while Stop runs. A second Stop
    // finds poller_ null and does nothing.
    std::unique_ptr<ServerPoller> poller;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      poller = std::move(poller_);
    }
    if (poller) poller->Stop();
  }
  void Watch(uint32_t id, const std::string& host, uint16_t port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poller_) poller_->Watch(id, host, port);
    else pending_[id] = {host, port};
  }
  void Forget(uint32_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poller_) poller_->Forget(id);
    else pending_.erase(id);
  }
  void PollNow(uint32_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before Start the request is dropped, not remembered: pending_ holds only which servers to
    // watch.
    if (poller_) poller_->PollNow(id);
  }

 private:
  uint32_t pollMs_;
  std::shared_ptr<const TlsServers> tls_;
  std::mutex mutex_;
  std::unique_ptr<ServerPoller> poller_;
  // Servers watched while there is no poller, by id. A second Watch of the same id overwrites the
  // first, so the replay uses the last host and port given.
  std::map<uint32_t, std::pair<std::string, uint16_t>> pending_;
};

class ClientImporter : public UsbipImporter {
 public:
  explicit ClientImporter(std::shared_ptr<const TlsServers> tls) : tls_(std::move(tls)) {}
  Imported Import(const std::string& host, uint16_t port, const std::string& busid,
                  uint32_t timeoutMs) override {
    // Qualified because the member function Import hides the namespace's one. The credentials are
    // looked up once here and passed as a shared pointer, so a reload during the import does not
    // take them away.
    ImportResult r = varentad::Import(host, port, busid, timeoutMs, KeepAlive(),
                                      tls_ ? tls_->Find(host, port) : nullptr);
    Imported out;
    switch (r.code) {
      case ImportResult::kImported:
        out.kind = Imported::kImported;
        // release() passes the descriptor on to the caller, which must close it. Only this case
        // sets fd, device and devid; the others carry a reason instead.
        out.fd = r.fd.release();
        out.device = r.device;
        out.devid = r.devid;
        return out;
      case ImportResult::kBusy: out.kind = Imported::kBusy; break;
      case ImportResult::kNotFound: out.kind = Imported::kGone; break;
      // Another refusal ("request failed", "device error") is no sign
      // that the device is in use or gone: the attach failed.
      case ImportResult::kRefused:
      case ImportResult::kUnreachable:
      case ImportResult::kBadReply: out.kind = Imported::kFailed; break;
      case ImportResult::kNoReply: out.kind = Imported::kNoReply; break;
    }
    out.reason = r.reason;
    out.tlsRefused = r.tlsRefused;
    return out;
  }

 private:
  std::shared_ptr<const TlsServers> tls_;
};

}  // namespace

std::unique_ptr<Backend> MakeUsbipBackend(const std::string& sysfsRoot, const std::string& stateDir,
                                          uint32_t pollMs,
                                          const std::shared_ptr<const TlsServers>& tls) {
  // Poller and importer share one table, so a server is polled and imported from by the same TLS
  // rules.
  return std::make_unique<UsbipBackend>(std::make_unique<ClientPoller>(pollMs, tls),
                                        std::make_unique<ClientImporter>(tls), sysfsRoot, stateDir);
}

UsbipBackend::UsbipBackend(std::unique_ptr<UsbipPoller> poller,
                           std::unique_ptr<UsbipImporter> importer, const std::string& sysfsRoot,
                           const std::string& stateDir, int watchIntervalMs)
    : poller_(std::move(poller)),
      importer_(std::move(importer)),
      attacher_(sysfsRoot, stateDir + "/vhci"),
      watcher_(
          &attacher_, [this](uint64_t id, uint32_t port) { OnPortFreed(id, port); },
          watchIntervalMs) {}

// The callbacks given to the poller and the watcher capture this, so both are stopped before any
// member is destroyed.
UsbipBackend::~UsbipBackend() { Stop(); }

void UsbipBackend::Start(BackendListener* listener) {
  // Set before the poller and the watcher start, since their callbacks use it.
  listener_ = listener;
  poller_->Start([this](uint32_t serverId, const ServerView& view) {
    {
      // Only the lookup is done under the lock. The listener is called after it is released, so it
      // may call back into this class, whose methods take the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      if (servers_.count(serverId) == 0) return;  // forgotten meanwhile
    }
    listener_->OnServerPolled(serverId, view);
  });
  watcher_.Start();
}

void UsbipBackend::Stop() {
  poller_->Stop();
  watcher_.Stop();
}

void UsbipBackend::WatchServer(uint32_t serverId, const std::string& host, uint16_t port) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entered before the poller is told: the callback in Start discards results for ids not in
    // servers_, so a quick first poll would otherwise be lost.
    servers_[serverId] = Server{host, port};
  }
  poller_->Watch(serverId, host, port);
}

void UsbipBackend::ForgetServer(uint32_t serverId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erased first, so a poll already under way for this server is discarded when its result
    // arrives.
    servers_.erase(serverId);
  }
  poller_->Forget(serverId);
}

uint32_t UsbipBackend::Attach(uint32_t serverId, const std::string& busid, uint32_t timeoutMs,
                              const ImportCheck& check) {
  // Taken before the import, so both stages share one budget: with timeoutMs 5000 and an import
  // that takes 1200 ms, the attach has 3800 ms left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Server server;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = servers_.find(serverId);
    if (s == servers_.end()) return kAttachFailed;
    // Found attached after a restart, or attached by a call that raced
    // this one: never attach a device twice.
    if (attached_.count({serverId, busid}) != 0) return kOk;
    server = s->second;
  }
  const std::string what = busid + " of " + server.host + ":" + std::to_string(server.port);
  // Runs without mutex_, so polls and drops are still handled during a slow import. On kImported
  // this function owns the raw descriptor, and each failure return below has to close it.
  UsbipImporter::Imported imported = importer_->Import(server.host, server.port, busid, timeoutMs);
  switch (imported.kind) {
    case UsbipImporter::Imported::kImported: break;
    case UsbipImporter::Imported::kBusy:
    case UsbipImporter::Imported::kGone: Log(what + ": " + imported.reason); return kNotAvailable;
    case UsbipImporter::Imported::kFailed:
      Log(imported.tlsRefused ? LogLevel::kWarning : LogLevel::kInfo,
          what + ": " + imported.reason);
      return kAttachFailed;
    case UsbipImporter::Imported::kNoReply: Log(what + ": " + imported.reason); return kNoReply;
  }
  const RemoteDevice& d = imported.device;
  // The bus id may have come to mean another device since the listing, so the record the import
  // returned is compared with the listed one. A null listed skips this comparison.
  if (check.listed != nullptr && !SameDevice(*check.listed, d)) {
    ::close(imported.fd);
    Log("import of " + what + ": the server imported " + RecordText(d) + " where it listed " +
        RecordText(*check.listed) + "; not attached");
    return kNotAvailable;
  }
  // The policy judges the device actually imported, not the one listed; an empty function allows
  // it.
  if (check.allowed && !check.allowed(d)) {
    ::close(imported.fd);
    Log("import of " + what + ": the client-side policy refuses " + RecordText(d) +
        "; not attached");
    return kNotAvailable;
  }
  // A vhci port is chosen by the device's speed, so without one there is nothing to attach to; the
  // caller gets a code of its own for this.
  if (d.speed == usbip::kSpeedUnknown) {
    ::close(imported.fd);
    Log("import of " + what + ": the server does not know the device's speed");
    return kSpeedUnknown;
  }
  const uint32_t devid = imported.devid;
  VhciAttacher::Target target;
  target.serverId = serverId;
  target.host = server.host;
  target.serverPort = server.port;
  target.busid = busid;
  const int fd = imported.fd;
  // The attacher calls RetirePort, which locks mutex_, so the lock must not be held across this
  // call.
  const VhciAttacher::Result r = attacher_.Attach(fd, devid, d.speed, target, deadline,
                                                  [this](uint32_t port) { RetirePort(port); });
  if (r.outcome != VhciAttacher::Outcome::kAttached) {
    ::close(fd);
    Log("attach of " + what + ": " + OutcomeText(r.outcome) +
        (r.error != 0 ? std::string(" (") + std::strerror(r.error) + ")" : std::string()));
    return kAttachFailed;
  }
  Track({serverId, busid}, r.port, devid, static_cast<uint32_t>(fd));
  poller_->PollNow(serverId);
  Log("attached " + what + " on vhci port " + std::to_string(r.port) + " at speed " +
      std::to_string(r.speed));
  return kOk;
}

uint32_t UsbipBackend::Detach(uint32_t serverId, const std::string& busid) {
  Attached attached;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto a = attached_.find({serverId, busid});
    if (a == attached_.end()) return kAttachFailed;
    attached = a->second;
    // Erased before the port is detached: if the watcher reports the port free at the same moment,
    // OnPortFreed finds the watch id in neither map and returns, so no drop is reported.
    attached_.erase(a);
  }
  const uint32_t port = attached.port;
  // Our own detach is not a drop to report.
  watcher_.Unwatch(attached.watchId);
  int error = 0;
  if (!attacher_.Detach(port, &error) && error != EINVAL) {
    Log("detach of vhci port " + std::to_string(port) + ": " + std::strerror(error));
    return kAttachFailed;
  }
  poller_->PollNow(serverId);
  // EINVAL: the port was already free; either way the device is detached.
  Log("detached " + busid + " of server " + std::to_string(serverId) + " from vhci port " +
      std::to_string(port));
  return kOk;
}

std::vector<AttachedDevice> UsbipBackend::Recover() {
  std::vector<AttachedDevice> found;
  for (const VhciRecord& r : attacher_.Recover()) {
    // Tracked like a fresh attach, so a later Attach of the same device returns kOk at once and
    // Detach finds its port.
    Track({r.serverId, r.busid}, r.port, r.devid, r.sockfd);
    found.push_back(AttachedDevice{r.serverId, r.busid, r.port});
    Log("still attached: " + r.busid + " of " + r.host + ":" + std::to_string(r.serverPort) +
        " on vhci port " + std::to_string(r.port));
  }
  return found;
}

// Watched before it is in the map: a drop that the watcher sees at once
// then finds its entry.
void UsbipBackend::Track(const Key& key, uint32_t port, uint32_t devid, uint32_t sockfd) {
  // The lock spans both the Watch call and the insertion. OnPortFreed waits for it; otherwise it
  // could find no entry for the new watch id and take the drop for our own detach. The watcher
  // must therefore not hold a lock that Watch needs while it calls OnPortFreed.
  std::lock_guard<std::mutex> lock(mutex_);
  attached_[key] = Attached{port, devid, sockfd, watcher_.Watch(port, devid, sockfd)};
}

// The port went free before the watcher saw it (it reads status only every
// interval). A server may give the new device the devid of the old one and
// the socket number may come again, so the port would show exactly what
// the old watch waits for: the old device would seem still attached, and
// detaching it would detach the new one.
void UsbipBackend::RetirePort(uint32_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto a = attached_.begin(); a != attached_.end();) {
    if (a->second.port != port) {
      ++a;
      continue;
    }
    // Say watch 7 follows bus id 1-2 of server 3 on port 4, and port 4 is taken anew. The entry
    // moves to retired_[7], and OnPortFreed(7, 4) later reports 1-2 as dropped while the new
    // device on port 4 keeps its own entry.
    retired_[a->second.watchId] = a->first;
    watcher_.Retire(a->second.watchId);
    a = attached_.erase(a);
  }
}

void UsbipBackend::OnPortFreed(uint64_t watchId, uint32_t port) {
  Key key;
  Attached gone;
  bool retired = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searched by watch id, not by port: the port may already belong to a newer device, whose
    // entry must stay.
    auto a = attached_.begin();
    while (a != attached_.end() && a->second.watchId != watchId) ++a;
    if (a != attached_.end()) {
      key = a->first;
      gone = a->second;
      attached_.erase(a);
    } else {
      auto r = retired_.find(watchId);
      if (r == retired_.end()) return;  // detached by us meanwhile
      key = r->second;
      retired_.erase(r);
      retired = true;
    }
  }
  // A retired device's record was overwritten by the port's new one.
  if (!retired) attacher_.ForgetRecord(port, gone.devid, gone.sockfd);
  Log("vhci port " + std::to_string(port) + " went free: " + key.second + " of server " +
      std::to_string(key.first) + " dropped");
  // The entry is gone and the lock released by now, so a listener that attaches the device again
  // from here is neither blocked nor told it is still attached.
  if (listener_ != nullptr) listener_->OnDeviceDropped(key.first, key.second);
  poller_->PollNow(key.first);
}

}  // namespace varentad

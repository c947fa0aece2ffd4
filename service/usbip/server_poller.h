// Polls the device list of every watched server, each on a thread of its
// own: a server that never answers (or a host name whose lookup hangs)
// then delays nobody but itself, and the others are reported every period. The threads sleep
// between polls; a hundred of them cost only their stacks.
#ifndef VARENTA_SERVICE_USBIP_SERVER_POLLER_H
#define VARENTA_SERVICE_USBIP_SERVER_POLLER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/host/log.h"
#include "service/usbip/backend.h"
#include "service/usbip/tls_session.h"

namespace varentad {

class ServerPoller {
 public:
  // Called from a poller thread after each poll, reachable or not. It may
  // call Watch, Forget and PollNow, also for its own server (a Forget from
  // inside a callback does not wait for other servers' callbacks).
  using Callback = std::function<void(uint32_t serverId, const ServerView& view)>;
  // A line for the service's log: a server's first result and every change
  // between reachable and not, or of the reason it is not. A TLS handshake
  // or verification that failed comes at warning, the rest at info.
  using Log = std::function<void(LogLevel level, const std::string& line)>;
  // The TLS credentials of a server, looked up as each poll begins; null:
  // in the clear.
  using TlsFor =
      std::function<std::shared_ptr<const TlsCredentials>(const std::string& host, uint16_t port)>;

  struct Options {
    Options(uint32_t periodMs_ = 2000, uint32_t timeoutMs_ = 5000)
        : periodMs(periodMs_), timeoutMs(timeoutMs_) {}
    uint32_t periodMs = 2000;   // from the start of one poll to the next
    uint32_t timeoutMs = 5000;  // for one poll as a whole
    TlsFor tlsFor;              // empty: every server in the clear
  };

  ServerPoller(Options options, Callback callback, Log log = nullptr);
  ~ServerPoller();  // Stop()

  // Starts polling the server now. The same id with the same host and port
  // is left as it is; with another host or port it starts over.
  void Watch(uint32_t serverId, const std::string& host, uint16_t port);
  // No callback for the server starts after this returns, and one under
  // way on another thread has ended (unless called from a callback).
  void Forget(uint32_t serverId);
  // Polls the server again without waiting for the period, e.g. after an
  // attach changed what it lists.
  void PollNow(uint32_t serverId);
  // Forgets every server and waits for their threads, which a stop cuts
  // short wherever they wait (a connect, a reply, a name lookup).
  void Stop();

  struct Worker;

 private:
  void Retire(std::shared_ptr<Worker> worker);
  void ReapFinished();

  Options options_;
  Callback callback_;
  Log log_;
  std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<Worker>> workers_;
  std::vector<std::shared_ptr<Worker>> retired_;  // stopping; joined later
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_SERVER_POLLER_H

// The scriptable peer that plays the service: listens on the service's
// pipe and serves each connection on its own platform thread, as the
// scenario says, recording every request.
#ifndef VARENTA_TESTS_PEER_PEER_H
#define VARENTA_TESTS_PEER_PEER_H

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/pipe/codes.h"
#include "tests/peer/connection.h"
#include "tests/peer/lock.h"
#include "tests/peer/request_log.h"
#include "tests/peer/scenario.h"

namespace peer {

// The pipe that the shell opens.
using ::kServicePipeName;

class Peer {
 public:
  Peer() = default;
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts listening on `pipeName` and serving; the log file is optional
  // (empty path: records in memory only). False when the pipe or the log
  // cannot be set up, or the peer already runs.
  bool Start(const Scenario& scenario, const std::string& logPath = "",
             const std::string& pipeName = kServicePipeName);
  // Stops accepting, releases stalled connections and waits for every
  // connection to end (ending those that do not within a few seconds).
  void Stop();

  std::vector<RequestRecord> Requests() const { return log_.Records(); }
  std::vector<std::string> LogLines() const { return log_.Lines(); }

 private:
  static uint32_t AcceptMain(void* self);
  static uint32_t ConnectionMain(void* arg);
  void AcceptLoop();
  void ReapFinished();

  Scenario scenario_;
  RequestLog log_;
  std::unique_ptr<PeerState> state_;
  plat::Handle listener_ = nullptr;
  plat::Handle stopEvent_ = nullptr;
  plat::Handle acceptThread_ = nullptr;
  Mutex threadsMutex_;
  std::vector<plat::Handle> connectionThreads_;
};

}  // namespace peer

#endif  // VARENTA_TESTS_PEER_PEER_H

// Serving one client connection: the handshake, one request, its reply.
#ifndef VARENTA_TESTS_PEER_CONNECTION_H
#define VARENTA_TESTS_PEER_CONNECTION_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/byte_stream.h"
#include "tests/peer/lock.h"
#include "tests/peer/request_log.h"
#include "tests/peer/scenario.h"

namespace peer {

// What all connections of one running peer share: the scenario, the
// counters that `nth` looks at, the policies that writes replace, the
// registered change events and the log.
class PeerState {
 public:
  // `stopEvent` (manual reset) is set when the peer stops; a stalled
  // connection waits for it. May be null for a connection that never
  // stalls.
  PeerState(const Scenario& scenario, RequestLog& log, plat::Handle stopEvent);

  const Scenario& scenario() const { return scenario_; }
  RequestLog& log() { return log_; }
  plat::Handle stopEvent() const { return stopEvent_; }

  uint32_t NextConnection();
  uint32_t NextOrdinal(uint32_t command);
  PolicySpec Policy(uint8_t side);
  void SetPolicy(uint8_t side, const PolicySpec& policy);
  uint32_t Register(const std::string& eventName);
  void Unregister(uint32_t registration);
  std::vector<std::string> RegisteredEvents();

 private:
  const Scenario& scenario_;
  RequestLog& log_;
  plat::Handle stopEvent_;
  Mutex mutex_;
  uint32_t connections_ = 0;
  std::map<uint32_t, uint32_t> ordinals_;
  std::map<uint8_t, PolicySpec> policies_;
  uint32_t lastRegistration_ = 0;
  std::map<uint32_t, std::string> registrations_;
};

// Serves one connection whose reads and writes move whole fields; returns
// when the connection is done with (the caller closes it).
void ServeConnection(ByteChannel& conn, PeerState& state);

// Signals every registered change event.
void SignalChangeEvents(PeerState& state);

}  // namespace peer

#endif  // VARENTA_TESTS_PEER_CONNECTION_H

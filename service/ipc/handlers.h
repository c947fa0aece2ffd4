// One handler per command code: each reads its request through the codec,
// checks who may do it, asks the state, and writes the reply.
#ifndef VARENTA_SERVICE_IPC_HANDLERS_H
#define VARENTA_SERVICE_IPC_HANDLERS_H

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <mutex>

#include "service/ipc/event_broadcaster.h"
#include "service/ipc/request_channel.h"
#include "service/ipc/request_handler.h"
#include "service/state/state.h"

namespace varentad {

class Handlers : public RequestHandler {
 public:
  Handlers(ServiceState& state, EventBroadcaster& events, const std::atomic<uint32_t>& readiness);

  // A changing command from a caller who may not change the configuration.
  bool RefusesEarly(uint32_t command, const Caller& caller, Refusal* refusal,
                    std::string* logLine) const override;

  // The version and the readiness word: no lock, no state.
  bool ServesAtOnce(uint32_t command) const override;

  // Reads the command code and serves that one request, flushing its reply.
  // A request outside the format throws MalformedRequest; a broken transfer
  // raises the wire's CExceptionEx record. Either way nothing of the
  // request has been done.
  void Serve(RequestChannel& conn, const Caller& caller) override;

  // The group whose members may change the configuration, as refusals
  // name it.
  void SetChangeGroup(std::string name) { group_ = std::move(name); }

  // What the service reports for 0x3007.
  static constexpr uint32_t kVersionWord = 0x00068000;
  static const char kVersionText[];

 private:
  void Version(RequestChannel& conn);
  void Readiness(RequestChannel& conn);
  void Snapshot(RequestChannel& conn);
  void AddServer(RequestChannel& conn, const Caller& caller);
  void RemoveServer(RequestChannel& conn, const Caller& caller);
  void ConnectDevice(RequestChannel& conn, const Caller& caller);
  void DisconnectDevice(RequestChannel& conn, const Caller& caller);
  void AddExclusion(RequestChannel& conn, const Caller& caller);
  void RemoveExclusion(RequestChannel& conn, const Caller& caller);
  void SetFlags(RequestChannel& conn, const Caller& caller);
  void Register(RequestChannel& conn, const Caller& caller);
  void Unregister(RequestChannel& conn, const Caller& caller);
  void GetPolicy(RequestChannel& conn);
  void SetPolicy(RequestChannel& conn, const Caller& caller);

  // The rules of a side as the wire carries them, shared by every reader
  // while the policy stays as it is.
  SharedBytes EncodedRulesLocked(uint8_t side, const PolicyConfig& policy);

  ServiceState& state_;
  EventBroadcaster& events_;
  const std::atomic<uint32_t>& readiness_;
  std::string group_ = "varenta";
  std::mutex rulesMutex_;
  std::weak_ptr<const std::vector<uint8_t>> rules_[2];
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_HANDLERS_H

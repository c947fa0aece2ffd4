// One handler per command code, found in one table that also says whether
// the command changes the configuration: each handler reads its request
// through the codec, the table's check turns away a caller that may not
// change it, and the handler's action asks the state and writes the reply.
#ifndef VARENTA_SERVICE_IPC_HANDLERS_H
#define VARENTA_SERVICE_IPC_HANDLERS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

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
  // The stored snapshot, while no change has come since it was made.
  SharedBytes ReplyAtHand(uint32_t command) const override;
  // The changes whose reply waits for their save only (flags, exclusions
  // and policies), while nothing else is being saved.
  bool SavesAlone(uint32_t command) const override;
  // Connect and disconnect: an import and an attach, or a detach.
  bool WaitsOnDevices(uint32_t command) const override;

  // Reads the command code and serves that one request, flushing its reply.
  // A request outside the format throws MalformedRequest; a broken transfer
  // raises the wire's CExceptionEx record. Either way nothing of the
  // request has been done.
  void Serve(RequestChannel& conn, const Caller& caller) override;

  // The group whose members may change the configuration, as refusals
  // name it.
  void SetChangeGroup(std::string name) { group_ = std::move(name); }

 private:
  // What is left of a request once it is read whole (and allowed).
  using Action = std::function<void()>;
  using Reader = Action (Handlers::*)(RequestChannel& conn, const Caller& caller);
  struct Command {
    uint32_t code;
    Reader read;
    bool changes;         // only a caller that may change the configuration
    uint16_t deniedLine;  // where any other caller is refused
    const char* what;     // what the log says was refused
  };
  static const Command kCommands[];
  static const Command* Find(uint32_t code);
  // The command needs change access that the caller lacks.
  static bool Denied(const Command& command, const Caller& caller);
  std::string DeniedLogLine(const Command& command, const Caller& caller) const;

  Action Version(RequestChannel& conn, const Caller& caller);
  Action Readiness(RequestChannel& conn, const Caller& caller);
  Action Snapshot(RequestChannel& conn, const Caller& caller);
  Action AddServer(RequestChannel& conn, const Caller& caller);
  Action RemoveServer(RequestChannel& conn, const Caller& caller);
  Action ConnectDevice(RequestChannel& conn, const Caller& caller);
  Action DisconnectDevice(RequestChannel& conn, const Caller& caller);
  Action AddExclusion(RequestChannel& conn, const Caller& caller);
  Action RemoveExclusion(RequestChannel& conn, const Caller& caller);
  Action SetFlags(RequestChannel& conn, const Caller& caller);
  Action Register(RequestChannel& conn, const Caller& caller);
  Action Unregister(RequestChannel& conn, const Caller& caller);
  Action GetPolicy(RequestChannel& conn, const Caller& caller);
  Action SetPolicy(RequestChannel& conn, const Caller& caller);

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

// The clients' change events: each registration names an event that the
// service signals after every change of its state. An event is a datagram
// socket in the abstract namespace, "varenta-event/NAME" for the event
// "Global\NAME"; signalling it sends one datagram. Those names are open to
// every local user (anyone may bind or read one), so a registration proves
// nothing about who listens; what the service keeps tight is its own side:
// a registration belongs to the uid that made it, only that uid or root
// ends it, and no uid holds more than a few.
#ifndef VARENTA_SERVICE_IPC_EVENT_BROADCASTER_H
#define VARENTA_SERVICE_IPC_EVENT_BROADCASTER_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "service/ipc/refusal.h"

namespace varentad {

class EventBroadcaster {
 public:
  // Whether a process still runs; the real check by default, replaced in
  // tests.
  using Alive = bool (*)(pid_t pid);

  explicit EventBroadcaster(Alive alive = nullptr);
  ~EventBroadcaster();
  EventBroadcaster(const EventBroadcaster&) = delete;
  EventBroadcaster& operator=(const EventBroadcaster&) = delete;

  static constexpr size_t kMostPerUid = 64;

  // Done with the registration's identifier, or refused.
  Outcome Register(const std::string& name, pid_t owner, uid_t uid);
  // Refused unless the registration is the uid's, or the uid is root.
  Outcome Unregister(uint32_t id, uid_t uid);
  // Signals every registered event once; drops registrations whose process
  // has gone.
  void SignalAll();
  size_t Count() const;

 private:
  struct Registration {
    std::string address;  // the abstract socket name, without its NUL
    pid_t owner;
    uid_t uid;
  };
  void DropDeadLocked();
  std::map<uint32_t, Registration>::iterator EraseLocked(
      std::map<uint32_t, Registration>::iterator at);

  mutable std::mutex mutex_;
  std::map<uint32_t, Registration> registrations_;
  std::map<uid_t, size_t> perUid_;
  uint32_t nextId_ = 1;
  int socket_ = -1;
  Alive alive_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_EVENT_BROADCASTER_H

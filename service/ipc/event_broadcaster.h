// The clients' change events: each registration names an event that the
// service signals after every change of its state. An event is a datagram
// socket in the abstract namespace, "varenta-event/NAME" for the event
// "Global\NAME"; signalling it sends one datagram.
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

  // Done with the registration's identifier, or refused.
  Outcome Register(const std::string& name, pid_t owner);
  Outcome Unregister(uint32_t id);
  // Signals every registered event once; drops registrations whose process
  // has gone.
  void SignalAll();
  size_t Count() const;

 private:
  struct Registration {
    std::string address;  // the abstract socket name, without its NUL
    pid_t owner;
  };
  void DropDeadLocked();

  mutable std::mutex mutex_;
  std::map<uint32_t, Registration> registrations_;
  uint32_t nextId_ = 1;
  int socket_ = -1;
  Alive alive_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_IPC_EVENT_BROADCASTER_H

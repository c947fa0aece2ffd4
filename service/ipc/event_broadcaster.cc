/*
 * Keeps a table of clients' event names and sends a one-byte datagram to each on SignalAll.
 * Register turns a name into an abstract socket address and hands out an identifier, which
 * Unregister takes back. One mutex guards the table, the per-uid counts and the next identifier;
 * methods ending in Locked expect it to be held. Registrations of dead processes are removed on
 * every signal, and on registering only when a limit is reached.
 */
#include "service/ipc/event_broadcaster.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "service/host/log.h"

namespace varentad {
namespace {

// Each number marks one place of refusal, so callers can tell apart refusals that share a code.
enum : uint16_t {
  kLineBadName = 10,
  kLineTooMany = 11,
  kLineTooManyOfUid = 12,
  kLineUnknown = 20,
  kLineNotOwner = 21,
};

constexpr char kGlobalPrefix[] = "Global\\";
constexpr char kSocketPrefix[] = "varenta-event/";
// Far more than the processes of a machine hold at once; a client that
// registers without end cannot grow the service without bound.
constexpr size_t kMostRegistrations = 4096;

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to someone else.
bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool FillAddress(const std::string& name, sockaddr_un* out, socklen_t* length) {
  std::memset(out, 0, sizeof *out);
  out->sun_family = AF_UNIX;
  // The extra byte is the leading NUL that makes the name abstract. With Linux's 108-byte
  // sun_path, 107 remain, and the 14-byte prefix leaves 93 for the event's own name.
  if (name.size() + 1 > sizeof out->sun_path) return false;
  std::memcpy(out->sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

}  // namespace

EventBroadcaster::EventBroadcaster(Alive alive)
    : socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)),
      alive_(alive != nullptr ? alive : &ProcessAlive) {}

EventBroadcaster::~EventBroadcaster() {
  if (socket_ >= 0) ::close(socket_);
}

Outcome EventBroadcaster::Register(const std::string& name, pid_t owner, uid_t uid) {
  std::string bare = name;
  // "Global\X" and plain "X" therefore reach the same address, "varenta-event/X".
  if (bare.rfind(kGlobalPrefix, 0) == 0) bare = bare.substr(sizeof kGlobalPrefix - 1);
  const std::string address = kSocketPrefix + bare;
  sockaddr_un unused;
  socklen_t length;
  // The address is built here only to test that it fits, so a bad name is refused before the lock
  // is taken.
  if (bare.empty() || bare.find('\0') != std::string::npos ||
      !FillAddress(address, &unused, &length)) {
    return Outcome::Refused(kModuleEvents, kLineBadName, kCodeInvalidParameter);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Probing every owner is put off until a limit is hit; both limits are then tested again, as the
  // sweep may have made room.
  if (registrations_.size() >= kMostRegistrations || perUid_[uid] >= kMostPerUid) DropDeadLocked();
  if (registrations_.size() >= kMostRegistrations) {
    return Outcome::Refused(kModuleEvents, kLineTooMany, kCodeNotEnoughMemory);
  }
  if (perUid_[uid] >= kMostPerUid) {
    return Outcome::Refused(kModuleEvents, kLineTooManyOfUid, kCodeNotEnoughMemory);
  }
  // 0 is "no registration" to the client; identifiers wrap far beyond any
  // run's need but never give out 0 or one in use.
  while (nextId_ == 0 || registrations_.count(nextId_) != 0) ++nextId_;
  const uint32_t id = nextId_++;
  // Names are not compared: registering one twice gives two identifiers, each ended separately.
  registrations_[id] = Registration{address, owner, uid};
  ++perUid_[uid];
  return Outcome::Done(id);
}

Outcome EventBroadcaster::Unregister(uint32_t id, uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = registrations_.find(id);
  if (found == registrations_.end())
    return Outcome::Refused(kModuleEvents, kLineUnknown, kCodeNotFound);
  if (uid != 0 && found->second.uid != uid) {
    return Outcome::Refused(kModuleEvents, kLineNotOwner, kCodeAccessDenied);
  }
  EraseLocked(found);
  return Outcome::Done();
}

std::map<uint32_t, EventBroadcaster::Registration>::iterator EventBroadcaster::EraseLocked(
    std::map<uint32_t, Registration>::iterator at) {
  const auto count = perUid_.find(at->second.uid);
  // Dropping the entry at zero keeps perUid_ from growing with uids that have left.
  if (count != perUid_.end() && --count->second == 0) perUid_.erase(count);
  return registrations_.erase(at);
}

void EventBroadcaster::DropDeadLocked() {
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    if (alive_(it->second.owner)) {
      ++it;
    } else {
      Log("change event " + std::to_string(it->first) + " dropped: process " +
          std::to_string(it->second.owner) + " has gone");
      // Erasing invalidates the iterator, so the walk continues from the one EraseLocked returns.
      it = EraseLocked(it);
    }
  }
}

void EventBroadcaster::SignalAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  DropDeadLocked();
  // Without a socket registrations still work and dead ones are still swept; only the sending is
  // skipped.
  if (socket_ < 0) return;
  const char signal = 1;
  for (const auto& r : registrations_) {
    sockaddr_un address;
    socklen_t length;
    if (!FillAddress(r.second.address, &address, &length)) continue;
    // A full queue already holds a wake-up, and nobody bound is a client
    // between its events: neither loses anything the next signal brings.
    ::sendto(socket_, &signal, 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
  }
}

size_t EventBroadcaster::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_.size();
}

}  // namespace varentad

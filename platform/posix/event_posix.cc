// Events. An unnamed event is a flag with an eventfd beside it for poll().
// A named event is a datagram socket in the abstract namespace: its
// creator binds it and waits for datagrams, any process that opens it by
// name sends one to signal it.
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/posix/handles_posix.h"

namespace plat {
namespace posix {
namespace {

constexpr char kGlobalPrefix[] = "Global\\";
constexpr char kSocketPrefix[] = "varenta-event/";

class EventCore {
 public:
  virtual ~EventCore() = default;
  virtual int PollFd() const = 0;
  virtual bool Take() = 0;
  virtual bool Peek() = 0;
  virtual bool Set() = 0;
  virtual bool Reset() = 0;
};

class UnnamedEvent : public EventCore {
 public:
  UnnamedEvent(bool manualReset, bool initialState)
      : manualReset_(manualReset), fd_(MakeEventFd()) {
    if (initialState) Set();
  }
  bool valid() const { return fd_.valid(); }
  int PollFd() const override { return fd_.get(); }
  bool Take() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (!signalled_) return false;
    if (!manualReset_) Clear();
    return true;
  }
  bool Peek() override {
    std::lock_guard<std::mutex> guard(lock_);
    return signalled_;
  }
  bool Set() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (!signalled_) PostEventFd(fd_.get());
    signalled_ = true;
    return true;
  }
  bool Reset() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (signalled_) Clear();
    return true;
  }

 private:
  void Clear() {
    signalled_ = false;
    DrainEventFd(fd_.get());
  }

  std::mutex lock_;
  bool manualReset_;
  bool signalled_ = false;
  UniqueFd fd_;
};

// The socket address of a named event: its name without the "Global\"
// prefix, after ours, in the abstract namespace (a leading zero byte).
struct EventAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

bool MakeEventAddress(const char* name, EventAddress* out) {
  if (name == nullptr || name[0] == '\0') return Fail(kErrorInvalidParameter);
  const size_t prefixLength = sizeof kGlobalPrefix - 1;
  if (std::strncmp(name, kGlobalPrefix, prefixLength) == 0) name += prefixLength;
  std::string text = std::string(kSocketPrefix) + name;
  if (text.size() + 1 > sizeof out->address.sun_path) return Fail(kErrorFilenameTooLong);
  out->address.sun_family = AF_UNIX;
  out->address.sun_path[0] = '\0';
  std::memcpy(out->address.sun_path + 1, text.data(), text.size());
  out->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  return true;
}

int MakeDatagramSocket() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Sends the one datagram that signals. A full queue already holds a
// signal, which is all the receiver will learn anyway.
bool SendSignal(int fd, const EventAddress* to) {
  const char byte = 1;
  for (;;) {
    ssize_t sent = to == nullptr
                       ? ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT)
                       : ::sendto(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&to->address), to->length);
    if (sent >= 0 || errno == EAGAIN) return true;
    if (errno != EINTR) return FailFromErrno(errno);
  }
}

class NamedEvent : public EventCore {
 public:
  NamedEvent(bool manualReset, const EventAddress& address)
      : manualReset_(manualReset), address_(address), fd_(MakeDatagramSocket()) {}

  // errno when the name cannot be bound.
  int Bind() {
    if (!fd_.valid()) return errno;
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address_.address), address_.length) <
        0)
      return errno;
    return 0;
  }
  int PollFd() const override { return fd_.get(); }
  bool Take() override {
    if (manualReset_) return Peek();
    // Every signal queued so far is answered by this one wake-up.
    bool any = false;
    while (ReceiveOne()) any = true;
    return any;
  }
  bool Peek() override {
    char byte;
    return ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }
  bool Set() override { return SendSignal(fd_.get(), &address_); }
  bool Reset() override {
    while (ReceiveOne()) {
    }
    return true;
  }

 private:
  bool ReceiveOne() {
    char byte;
    for (;;) {
      if (::recv(fd_.get(), &byte, 1, MSG_DONTWAIT) >= 0) return true;
      if (errno != EINTR) return false;
    }
  }

  bool manualReset_;
  EventAddress address_;
  UniqueFd fd_;
};

class EventObject : public HandleObject {
 public:
  explicit EventObject(std::shared_ptr<EventCore> core)
      : HandleObject(Kind::kEvent), core_(std::move(core)) {}
  int WaitFd() const override { return core_->PollFd(); }
  bool TryAcquire() override { return core_->Take(); }
  bool IsSignalled() override { return core_->Peek(); }
  EventCore& core() { return *core_; }

 private:
  std::shared_ptr<EventCore> core_;
};

// OpenEvent's handle: it may signal, not wait.
class EventSender : public HandleObject {
 public:
  explicit EventSender(int fd) : HandleObject(Kind::kEventSender), fd_(fd) {}
  uint32_t WaitRefusal() const override { return kErrorAccessDenied; }
  bool Set() { return SendSignal(fd_.get(), nullptr); }

 private:
  UniqueFd fd_;
};

// Named events made in this process, so that creating one twice opens the
// first, as Win32 does.
struct NamedEvents {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<NamedEvent>> byAddress;
};

NamedEvents& Named() {
  static NamedEvents* events = new NamedEvents;  // outlives every static destructor
  return *events;
}

void SweepClosed(NamedEvents& named) {
  for (auto it = named.byAddress.begin(); it != named.byAddress.end();) {
    it = it->second.expired() ? named.byAddress.erase(it) : std::next(it);
  }
}

std::shared_ptr<EventCore> CreateNamed(bool manualReset, bool initialState, const char* name) {
  EventAddress address;
  if (!MakeEventAddress(name, &address)) return nullptr;
  std::string key(address.address.sun_path, address.length);
  NamedEvents& named = Named();
  std::lock_guard<std::mutex> guard(named.lock);
  SweepClosed(named);
  if (auto existing = named.byAddress[key].lock()) {
    SetLastError(kErrorAlreadyExists);
    return existing;
  }
  auto event = std::make_shared<NamedEvent>(manualReset, address);
  if (int err = event->Bind()) {
    // Held by another process: its datagrams could never reach us.
    SetLastError(err == EADDRINUSE ? kErrorAlreadyExists : ErrnoToWin32(err));
    return nullptr;
  }
  if (initialState) event->Set();
  named.byAddress[key] = event;
  SetLastError(kErrorSuccess);
  return event;
}

std::shared_ptr<EventCore> CreateUnnamed(bool manualReset, bool initialState) {
  auto event = std::make_shared<UnnamedEvent>(manualReset, initialState);
  if (!event->valid()) {
    FailFromErrno(errno);
    return nullptr;
  }
  return event;
}

}  // namespace
}  // namespace posix

Handle CreateEvent(bool manualReset, bool initialState, const char* name) {
  std::shared_ptr<posix::EventCore> core =
      name == nullptr ? posix::CreateUnnamed(manualReset, initialState)
                      : posix::CreateNamed(manualReset, initialState, name);
  if (!core) return nullptr;
  return posix::RegisterObject(std::make_shared<posix::EventObject>(std::move(core)));
}

Handle OpenEvent(const char* name) {
  posix::EventAddress address;
  if (!posix::MakeEventAddress(name, &address)) return nullptr;
  posix::UniqueFd fd(posix::MakeDatagramSocket());
  if (!fd.valid()) {
    posix::FailFromErrno(errno);
    return nullptr;
  }
  // Nobody bound to the name: no such event (ECONNREFUSED reads as 2).
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) <
      0) {
    posix::FailFromErrno(errno);
    return nullptr;
  }
  auto sender = std::make_shared<posix::EventSender>(fd.release());
  return posix::RegisterObject(std::move(sender));
}

bool SetEvent(Handle event) {
  posix::ObjectPtr object = posix::LookupObject(event);
  if (object && object->kind() == posix::Kind::kEvent) {
    return static_cast<posix::EventObject&>(*object).core().Set();
  }
  if (object && object->kind() == posix::Kind::kEventSender) {
    return static_cast<posix::EventSender&>(*object).Set();
  }
  return posix::Fail(kErrorInvalidHandle);
}

bool ResetEvent(Handle event) {
  posix::ObjectPtr object = posix::LookupObject(event);
  if (object && object->kind() == posix::Kind::kEvent) {
    return static_cast<posix::EventObject&>(*object).core().Reset();
  }
  if (object && object->kind() == posix::Kind::kEventSender) return posix::Fail(kErrorAccessDenied);
  return posix::Fail(kErrorInvalidHandle);
}

}  // namespace plat

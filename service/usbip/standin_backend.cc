/*
 * Builds one fixed device list from the file's count and reports it for every server id it is
 * given. WatchServer queues the id, and the thread begun by Start takes ids in order and calls the
 * listener once for each. The mutex guards the queue and the stop flag; the list does not change
 * after the constructor, so the thread reads it without the lock.
 */
#include "service/usbip/standin_backend.h"

#include <fstream>
#include <stdexcept>

#include "protocol/pipe/codes.h"
#include "protocol/usbip/usbip_wire.h"

namespace varentad {
namespace {

constexpr uint32_t kMostDevices = 127;  // what one USB bus can hold

}  // namespace

StandInBackend::StandInBackend(const std::string& file) {
  std::ifstream in(file);
  std::string word;
  uint32_t count = 0;
  // A file that does not open fails this first read too, so it ends in the same exception as a
  // malformed one.
  if (!(in >> word >> count) || word != "devices" || count > kMostDevices) {
    throw std::runtime_error("--fake-backend " + file + ": expected \"devices N\", N at most 127");
  }
  view_.reachable = true;
  view_.ipAddress = kLoopbackAddress;
  for (uint32_t i = 1; i <= count; ++i) {
    RemoteDevice d;
    d.busid = "1-" + std::to_string(i);
    d.busnum = 1;
    d.devnum = i + 1;
    d.speed = usbip::kSpeedHigh;
    d.vid = 0x1d6b;
    d.pid = static_cast<uint16_t>(i);
    d.usbClass = 0x08;
    d.usbSubclass = 0x06;
    d.usbProtocol = 0x50;
    view_.devices.push_back(d);
  }
}

StandInBackend::~StandInBackend() { Stop(); }

void StandInBackend::Start(BackendListener* listener) {
  // Set before the thread exists, so Run can read it without the lock.
  listener_ = listener;
  thread_ = std::thread([this] { Run(); });
}

void StandInBackend::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changed under the lock so that Run cannot test the flag, miss the change and then sleep
    // through the notify.
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joinable if Start was never called or an earlier Stop has joined it, so the destructor can
  // call Stop again.
  if (thread_.joinable()) thread_.join();
}

void StandInBackend::WatchServer(uint32_t serverId, const std::string&, uint16_t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    toPoll_.push_back(serverId);
  }
  wake_.notify_all();
}

void StandInBackend::ForgetServer(uint32_t) {}

uint32_t StandInBackend::Attach(uint32_t, const std::string&, uint32_t, const ImportCheck&) {
  return kOk;
}
uint32_t StandInBackend::Detach(uint32_t, const std::string&) { return kOk; }
std::vector<AttachedDevice> StandInBackend::Recover() { return {}; }

void StandInBackend::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !toPoll_.empty(); });
    // Stopping goes before the queue: ids still waiting are not reported.
    if (stopping_) return;
    const uint32_t serverId = toPoll_.front();
    toPoll_.pop_front();
    // The listener takes the state's lock: never call it with ours held.
    lock.unlock();
    listener_->OnServerPolled(serverId, view_);
    lock.lock();
  }
}

}  // namespace varentad

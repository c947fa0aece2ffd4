// What the requests, the live updates and auto-connect share: the lookups
// and checks made under the lock, the attach that both a connect by hand
// and auto-connect run, and the reads of the acknowledged state.
#include "service/state/state.h"

#include <algorithm>
#include <future>

#include "protocol/pipe/codes.h"
#include "service/state/policy_match.h"

namespace varentad {
namespace {

constexpr uint32_t kAttachBoundMs = 10000;
constexpr AutoConnectSchedule::Duration kFirstRest{5000};
constexpr AutoConnectSchedule::Duration kLongestRest{60000};

}  // namespace

ServiceState::ServiceState(Config initial, Saver save, Namer name, Backend& backend)
    : ServiceState(std::move(initial), Committer::CopyingSteps(std::move(save)), std::move(name),
                   backend) {}

ServiceState::ServiceState(Config initial, SaveSteps save, Namer name, Backend& backend)
    : config_(std::move(initial)),
      durable_(config_),
      name_(std::move(name)),
      backend_(backend),
      names_(name_),
      committer_(mutex_, config_, durable_, std::move(save)) {}

ServiceState::~ServiceState() { StopAutoConnect(); }

void ServiceState::WatchConfiguredServers() {
  std::vector<ServerConfig> servers;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    servers = config_.servers;
  }
  for (const ServerConfig& s : servers) backend_.WatchServer(s.id, s.address, s.port);
}

Outcome ServiceState::Await(const std::function<void(Answer)>& ask) {
  std::promise<Outcome> outcome;
  std::future<Outcome> told = outcome.get_future();
  ask([&outcome](const Outcome& o) { outcome.set_value(o); });
  return told.get();
}

void ServiceState::FinishSaves() {
  std::unique_lock<std::mutex> lock(mutex_);
  committer_.DrainLocked(lock);
}

void ServiceState::Changed() {
  Outdated();
  Tell();
}

ServerConfig* ServiceState::FindServer(Config& c, uint32_t id) {
  // Servers are added with ever higher identifiers, so the list is in
  // their order unless a file said otherwise: every poll asks for its
  // server, and a thousand servers make a linear search of each a cost
  // that start-up waits for. What a search in order does not find is
  // looked for in the whole list.
  size_t low = 0, high = c.servers.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (c.servers[middle].id < id) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low < c.servers.size() && c.servers[low].id == id) return &c.servers[low];
  for (ServerConfig& s : c.servers) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// A request about a device otherwise went through all ten thousand on its
// way to the reply. Where the index is out of step the whole list is
// looked through, so that a device is never missed for it.
DeviceConfig* ServiceState::FindDeviceLocked(uint32_t serverId, uint32_t deviceId) {
  for (size_t i : places_.Of(config_, serverId, committer_.rollbacks())) {
    DeviceConfig& d = config_.devices[i];
    if (d.id == deviceId && d.serverId == serverId) return &d;
  }
  for (DeviceConfig& d : config_.devices) {
    if (d.id == deviceId && d.serverId == serverId) return &d;
  }
  return nullptr;
}

bool ServiceState::ServerKnownLocked(uint32_t serverId) {
  return serverId == kLocalServerId || FindServer(config_, serverId) != nullptr;
}

namespace {

// The configured device with the class codes of its server's record.
DeviceFacts FactsOf(const DeviceConfig& d, const RemoteDevice* record) {
  DeviceFacts facts;
  facts.vid = d.vid;
  facts.pid = d.pid;
  facts.busid = d.busid;
  facts.serial = d.serial;
  if (record != nullptr) {
    facts.device = {record->usbClass, record->usbSubclass, record->usbProtocol};
    for (const InterfaceClass& i : record->interfaces) {
      facts.interfaces.push_back({i.usbClass, i.usbSubclass, i.usbProtocol});
    }
  }
  return facts;
}

}  // namespace

bool ServiceState::PolicyAllowsLocked(const PolicyConfig& policy, const DeviceConfig& d) const {
  return PolicyAllows(policy, FactsOf(d, live_.Listed(d.serverId, d.busid)));
}

uint32_t ServiceState::AttachClaimed(const DeviceKey& key, AutoConnectSchedule::Duration* waits) {
  // The device imported must be the one listed, which the policy judged,
  // and the policy must let the imported record through as well.
  RemoteDevice listed;
  ImportCheck check;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (const RemoteDevice* l = live_.Listed(key.first, key.second)) {
      listed = *l;
      check.listed = &listed;
    }
    for (const DeviceConfig& d : config_.devices) {
      if (d.serverId != key.first || d.busid != key.second) continue;
      check.allowed = [device = d, policy = config_.policy[kPolicyClientSide],
                       interfaces = listed.interfaces](const RemoteDevice& imported) {
        RemoteDevice record = imported;
        record.interfaces = interfaces;  // an import reply carries none
        DeviceFacts facts = FactsOf(device, &record);
        facts.vid = imported.vid;
        facts.pid = imported.pid;
        return PolicyAllows(policy, facts);
      };
      break;
    }
  }
  uint32_t code = backend_.Attach(key.first, key.second, kAttachBoundMs, check);
  bool orphaned = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A server that takes import requests and leaves them unanswered would
    // hold every attempt at its devices for the whole time-out each.
    if (code == Backend::kNoReply) {
      Rest& rest = rests_[key.first];
      rest.length = std::min(std::max(rest.length * 2, kFirstRest), kLongestRest);
      rest.until = clock_() + rest.length;
      code = Backend::kAttachFailed;
    } else if (code == Backend::kOk) {
      rests_.erase(key.first);
    }
    const bool configured =
        FindServer(config_, key.first) != nullptr && live_.removing.count(key.first) == 0;
    // The server was removed, or is being removed, while its device was
    // being attached: nothing may stay attached to a server that is no
    // longer configured.
    orphaned = code == Backend::kOk && !configured;
    if (code == Backend::kOk && !orphaned) {
      live_.links[key] = Link::kConnected;
      live_.busy.erase(key);
      schedule_.Attached(key);
    } else {
      live_.links.erase(key);
      if (code == Backend::kNotAvailable) live_.busy.insert(key);
      // Auto-connect retries after the delay, whoever tried: a failed
      // connect by hand is no reason to try again at once.
      if (configured) {
        const AutoConnectSchedule::Duration wait = schedule_.Failed(key, clock_());
        if (waits != nullptr) *waits = wait;
      }
    }
  }
  if (orphaned) {
    backend_.Detach(key.first, key.second);
    code = Backend::kNotAvailable;
  }
  return code;
}

PolicyConfig ServiceState::GetPolicy(uint8_t side) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return durable_.policy[side];
}

Config ServiceState::CurrentConfig() const {
  std::unique_lock<std::mutex> lock(mutex_);
  return durable_;
}

void ServiceState::Snapshot(std::vector<snapshot::ServerToSend>* servers,
                            std::vector<snapshot::DeviceToSend>* devices) const {
  std::unique_lock<std::mutex> lock(mutex_);
  BuildSnapshot(durable_, live_, name_, servers, devices);
}

std::shared_ptr<const std::vector<uint8_t>> ServiceState::StoredSnapshot() const {
  std::lock_guard<std::mutex> stored(stored_);
  // A change counted after the count is read has its own count, so the
  // bytes are made again for it; one counted before is in what the lock
  // showed the encoder, as its count comes after its change was made.
  if (encoded_ && encodedAt_ == changes_.load()) return encoded_;
  return nullptr;
}

std::shared_ptr<const std::vector<uint8_t>> ServiceState::SnapshotBytes() const {
  if (auto stored = StoredSnapshot()) return stored;
  std::lock_guard<std::mutex> encoding(encoding_);
  // Another request may have encoded them while this one waited.
  if (auto stored = StoredSnapshot()) return stored;
  uint64_t at = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    at = changes_.load();
    shown_.Take(durable_, live_);
  }
  auto made = std::make_shared<const std::vector<uint8_t>>(shown_.Encode(names_));
  // The bytes replaced are freed once the lock is released: the event
  // loop reads the stored bytes under it.
  std::shared_ptr<const std::vector<uint8_t>> replaced;
  std::lock_guard<std::mutex> stored(stored_);
  replaced = std::move(encoded_);
  encoded_ = made;
  encodedAt_ = at;
  return made;
}

}  // namespace varentad

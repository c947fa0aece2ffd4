// The service's state: the configuration (kept durable through a saver)
// and what is live (server polls, devices attached here, the machine's own
// devices), behind one lock. Every change is saved before it is
// acknowledged, and shown only then; a refused or failed change leaves both
// as they were.
#ifndef VARENTA_SERVICE_STATE_STATE_H
#define VARENTA_SERVICE_STATE_STATE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/pipe/service/snapshot_writer.h"
#include "service/host/admin_config.h"
#include "service/host/local_devices.h"
#include "service/ipc/refusal.h"
#include "service/state/auto_connect.h"
#include "service/state/committer.h"
#include "service/state/config.h"
#include "service/state/connect_lanes.h"
#include "service/state/device_index.h"
#include "service/state/device_key.h"
#include "service/state/live_state.h"
#include "service/state/snapshot_view.h"
#include "service/usbip/backend.h"

namespace varentad {

class ServiceState : public BackendListener {
 public:
  // Makes the configuration durable or throws (StoreError or any other
  // std::exception). Called from the thread of one of the changes it
  // carries, one save at a time, each carrying every change applied
  // before it.
  using Saver = Committer::Saver;
  // The same in the two steps of Committer::Steps, so that no save copies
  // the configuration.
  using SaveSteps = Committer::Steps;
  // "Vendor Product" of a vendor and product id.
  using Namer = DeviceNamer;
  // Told after every change of configuration or live state, lock released.
  using ChangeHook = std::function<void()>;

  ServiceState(Config initial, SaveSteps save, Namer name, Backend& backend);
  ServiceState(Config initial, Saver save, Namer name, Backend& backend);
  // Waits for the auto-connect attempts under way.
  ~ServiceState() override;
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;
  void SetChangeHook(ChangeHook hook) { onChange_ = std::move(hook); }
  // Told, after the change hook, of every change but those that cannot
  // make an auto-connect attempt due (flags that auto-connect does not
  // read): what wakes the auto-connect run.
  void SetAutoConnectHook(ChangeHook hook) { onAutoConnect_ = std::move(hook); }

  // Tells the backend which servers to watch; called once before serving.
  void WatchConfiguredServers();

  // ---- Auto-connect.
  using Clock = std::function<AutoConnectSchedule::TimePoint()>;
  // How long a device waits after a failed attempt or a drop, and the
  // clock read for it; set before serving (the default: 1 s doubling to
  // 60 s, the steady clock).
  void SetAutoConnectTiming(AutoConnectSchedule::Delays delays, Clock clock);
  // Runs the attempts due now, each attach with the lock released, until
  // none is due or stopping() says so. Returns when the next falls due:
  // TimePoint::max() when none waits for a time, so only a change (told
  // through the auto-connect hook) can make one due.
  //
  // Without lanes (the default) the attempts run here, one after another.
  // With lanes each server's run on a lane of its own (see
  // connect_lanes.h) and this returns at once; a lane's end is a change.
  AutoConnectSchedule::TimePoint RunAutoConnect(const std::function<bool()>& stopping = nullptr);
  // Set before serving.
  void SetAutoConnectLanes(unsigned lanes);
  // No attempt starts after this; waits for those under way.
  void StopAutoConnect();

  // ---- Requests.
  // Told a request's outcome, lock released: at once when it is refused,
  // otherwise once the save that carries its change is done, from the
  // thread that made that save. It must not wait for another change.
  using Answer = std::function<void(const Outcome&)>;
  // Adding and removing a server tell the backend once their save is done,
  // which can wait for a poll under way: they answer on their own thread.
  Outcome AddServer(const std::string& address, uint16_t port, uint32_t flags);
  Outcome RemoveServer(uint32_t serverId);
  // Done with value 0 when attached, or with the backend's code when the
  // attach was accepted but failed.
  Outcome ConnectDevice(uint32_t serverId, uint32_t deviceId);
  Outcome DisconnectDevice(uint32_t serverId, uint32_t deviceId);
  // These return once their change is queued for its save (or refused)
  // and tell answer the outcome; the thread that asked is free meanwhile.
  void AddExclusion(uint32_t serverId, uint32_t deviceId, Answer answer);
  void RemoveExclusion(uint32_t serverId, uint32_t deviceId, Answer answer);
  void SetFlags(uint32_t serverId, uint32_t deviceId, uint32_t flags, Answer answer);
  void SetPolicy(uint8_t side, uint8_t mode, std::vector<PolicyRule> rules, Answer answer);
  // The same, waiting for the outcome.
  Outcome AddExclusion(uint32_t serverId, uint32_t deviceId);
  Outcome RemoveExclusion(uint32_t serverId, uint32_t deviceId);
  Outcome SetFlags(uint32_t serverId, uint32_t deviceId, uint32_t flags);
  Outcome SetPolicy(uint8_t side, uint8_t mode, std::vector<PolicyRule> rules);
  // Waits until every change made so far has been answered: before what
  // the answers reach is torn down.
  void FinishSaves();
  // Whether a change made now would be saved at once by its own thread
  // (see Committer::Alone); takes no lock.
  bool SavesAlone() const { return committer_.Alone(); }

  // Side 0 or 1; the caller checks the side.
  PolicyConfig GetPolicy(uint8_t side) const;
  void Snapshot(std::vector<snapshot::ServerToSend>* servers,
                std::vector<snapshot::DeviceToSend>* devices) const;
  // The snapshot reply's bytes, encoded once per change of what it shows
  // and shared by every request until the next.
  std::shared_ptr<const std::vector<uint8_t>> SnapshotBytes() const;
  // The stored snapshot reply while no change has come since it was
  // encoded; null otherwise. Never waits for the state or an encoding.
  std::shared_ptr<const std::vector<uint8_t>> StoredSnapshot() const;
  Config CurrentConfig() const;

  // ---- The administrator's configuration files.
  // Makes the managed entries what the files give (see PlanManaged), the
  // devices of managed servers that left them detached first. Nothing is
  // saved when nothing changes. False when the save failed: nothing
  // changed then.
  bool ApplyManaged(const AdminConfig& files);

  // ---- What the machine and the backend report.
  void SetLocalDevices(const std::vector<LocalDevice>& devices);
  void OnServerPolled(uint32_t serverId, const ServerView& view) override;
  void OnDeviceDropped(uint32_t serverId, const std::string& busid) override;
  // Devices found attached at start.
  void MarkAttached(const std::vector<AttachedDevice>& attached);

 private:
  // Every change of what is shown comes here once its lock is released:
  // it tells the hook, and the stored snapshot is then out of date.
  void Changed();
  // Changed in its two parts, for a change whose reply goes between them:
  // the stored snapshot is out of date before the client has its reply (its
  // next listing shows the change), and the hook (events to the others,
  // auto-connect) is told after, so that its work does not delay the reply.
  void Outdated() { changes_.fetch_add(1); }
  void Tell(bool autoConnectCares = true) {
    if (onChange_) onChange_();
    if (autoConnectCares && onAutoConnect_) onAutoConnect_();
  }
  static ServerConfig* FindServer(Config& c, uint32_t id);
  // A device of the applied configuration, looked for among its server's
  // devices first.
  DeviceConfig* FindDeviceLocked(uint32_t serverId, uint32_t deviceId);
  // The local machine, or a server of the applied configuration.
  bool ServerKnownLocked(uint32_t serverId);
  void ChangeExclusion(uint32_t serverId, uint32_t deviceId, bool exclude, Answer answer);
  // Asks with an answer and waits for it.
  static Outcome Await(const std::function<void(Answer)>& ask);
  bool PolicyAllowsLocked(const PolicyConfig& policy, const DeviceConfig& d) const;
  // Attaches a device whose link the caller set to connecting, and records
  // the outcome in the live state and the auto-connect schedule.
  // waits, when given: how long auto-connect now waits after a failure.
  uint32_t AttachClaimed(const DeviceKey& key, AutoConnectSchedule::Duration* waits);
  // Marks the device connecting when auto-connect should still try it now.
  bool ClaimIfStillDue(const DeviceKey& key);
  // Claims, attaches and logs one device of a plan; false when it was not
  // tried (no longer due) or its server's imports now rest.
  bool AttemptAutoConnect(const DeviceKey& key);
  // Whether the server's imports rest now (they went unanswered); when
  // they do, *until says till when.
  bool RestsLocked(uint32_t serverId, AutoConnectSchedule::TimePoint now,
                   AutoConnectSchedule::TimePoint* until = nullptr) const;
  AutoConnectSchedule::TimePoint RunInLanes(const AutoConnectSchedule::Plan& plan,
                                            AutoConnectSchedule::TimePoint next);
  // Every remote device that auto-connect covers, or only the one given.
  std::vector<AutoConnectSchedule::Device> AutoConnectViewLocked(
      const DeviceKey* only = nullptr) const;

  mutable std::mutex mutex_;
  // Every change applied so far: what the next change is checked against.
  Config config_;
  // What the file holds: what the snapshot and the policy reads show, so
  // that nobody sees a change before it is acknowledged.
  Config durable_;
  LiveState live_;
  // Where each server's devices stand in config_.devices, for the polls
  // and the requests that name a device.
  // Every change here to the list's shape forgets it (a failed save's is
  // seen through the committer's count of them).
  DeviceIndex places_;
  AutoConnectSchedule schedule_{AutoConnectSchedule::Delays()};
  // Servers whose last import went unanswered: auto-connect leaves them
  // alone until `until`, for a rest that doubles from 5 s to a minute.
  struct Rest {
    AutoConnectSchedule::Duration length{0};
    AutoConnectSchedule::TimePoint until{};
  };
  std::map<uint32_t, Rest> rests_;
  std::unique_ptr<ConnectLanes> lanes_;
  Clock clock_ = [] { return AutoConnectSchedule::Clock::now(); };
  Namer name_;
  Backend& backend_;
  ChangeHook onChange_;
  ChangeHook onAutoConnect_;
  // Bumped by every change; the stored snapshot is good while it holds
  // the count it was encoded at.
  std::atomic<uint64_t> changes_{0};
  mutable std::mutex encoding_;  // one encoder at a time; taken before mutex_
  mutable std::mutex stored_;    // held only to read or replace the two below
  mutable std::shared_ptr<const std::vector<uint8_t>> encoded_;
  mutable uint64_t encodedAt_ = 0;
  mutable DeviceNames names_;  // under encoding_
  // What the last encoding showed, taken under mutex_ and encoded with it
  // released, so that no poll or change waits for an encoding; under
  // encoding_.
  mutable ShownState shown_;
  Committer committer_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_STATE_H

// varentad: the Varenta Client service for Linux.
#include <grp.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/errno_win32.h"
#include "protocol/pipe/codes.h"
#include "service/host/admin_config.h"
#include "service/host/error_registry.h"
#include "service/host/instance_lock.h"
#include "service/host/local_devices.h"
#include "service/host/log.h"
#include "service/host/service_notify.h"
#include "service/host/settings.h"
#include "service/host/trusted_dir.h"
#include "service/host/usb_ids.h"
#include "service/ipc/event_broadcaster.h"
#include "service/ipc/handlers.h"
#include "service/ipc/pipe_server.h"
#include "service/ipc/refusal.h"
#include "service/state/auto_connector.h"
#include "service/state/state.h"
#include "service/state/store.h"
#include "service/usbip/standin_backend.h"
#include "service/usbip/tls_servers.h"
#include "service/usbip/usbip_backend.h"

namespace {

using namespace varentad;

// Servers whose devices auto-connect tries at once; more wait for a lane.
constexpr unsigned kAutoConnectLanes = 8;

// Where a start that cannot serve failed, as the client's diagnosis will
// show it.
enum : uint16_t {
  kLineStateFile = 10,
  kLinePipe = 11,
  kLineBackend = 12,
  kLineStateDir = 13,
  kLineManaged = 14,
};

// 2 is "fix the configuration first": a bad option, a bad configuration
// file or a state file that cannot be used. Starting again cannot help, so
// the unit does not restart on it (RestartPreventExitStatus=2).
enum : int { kExitStopped = 0, kExitCannotServe = 1, kExitBadConfiguration = 2 };

const char* const kUsbIdsFiles[] = {"/usr/share/misc/usb.ids", "/usr/share/hwdata/usb.ids",
                                    "/var/lib/usbutils/usb.ids"};

uint32_t Location(uint16_t line) { return (static_cast<uint32_t>(kModuleStartup) << 16) | line; }

int CannotServe(const ErrorRegistry& registry, uint32_t code, uint16_t line, const std::string& why,
                int status = kExitCannotServe) {
  Log(LogLevel::kErr, "cannot serve: " + why);
  if (!registry.Write(code, Location(line))) {
    Log(LogLevel::kErr, "the error values could not be written in " + registry.keyDir());
  }
  return status;
}

// The settings the files give, where the command line gave none.
Settings WithFiles(Settings settings, const AdminConfig& files) {
  if (files.hasPoll && !settings.pollGiven) settings.pollSeconds = files.pollSeconds;
  if (files.hasGroup && !settings.groupGiven) settings.group = files.group;
  if (files.hasLogLevel && !settings.logLevelGiven) settings.logLevel = files.logLevel;
  return settings;
}

// The files read and checked whole, with the TLS credentials they name
// loaded: a CA file without a certificate or a key that does not match its
// certificate is a fault of the files like any other.
struct LoadedFiles {
  AdminConfigRead read;
  TlsServers::Table tls;
};

LoadedFiles LoadFiles(const std::string& configDir) {
  LoadedFiles files;
  files.read = ReadAdminConfig(configDir);
  if (files.read.ok && !TlsServers::Build(files.read.config, &files.tls, &files.read.error)) {
    files.read.ok = false;
  }
  return files;
}

// SIGHUP: the configuration files read again and applied whole, or, when
// any of them is bad, not at all.
void Reload(const Settings& started, ServiceState& state, TlsServers& tls) {
  NotifyServiceManager("RELOADING=1");
  Log("reloading the configuration in " + started.configDir);
  LoadedFiles files = LoadFiles(started.configDir);
  const AdminConfigRead& read = files.read;
  if (!read.ok) {
    Log(LogLevel::kErr, "configuration not reloaded, the running one stays: " + read.error);
    NotifyServiceManager("READY=1");
    return;
  }
  const Settings now = WithFiles(started, read.config);
  SetLogLevel(now.logLevel);
  if (now.pollSeconds != started.pollSeconds || now.group != started.group) {
    Log(LogLevel::kNotice, "poll and group changes take effect at the next start");
  }
  // Before the servers change: one the files add is polled through TLS
  // from its first poll on. Whatever of the files did or did not take, a
  // server that either configuration reaches through TLS keeps being
  // reached so.
  if (tls.Reload(std::move(files.tls), [&] { return state.ApplyManaged(read.config); })) {
    Log("configuration reloaded");
  } else {
    Log(LogLevel::kErr, "configuration not reloaded, the running one stays");
  }
  NotifyServiceManager("READY=1");
}

UsbIds LoadUsbIds() {
  for (const char* path : kUsbIdsFiles) {
    if (::access(path, R_OK) == 0) return UsbIds::Load(path);
  }
  Log(LogLevel::kNotice, "no usb.ids found: devices are named by their ids");
  return UsbIds::Load(kUsbIdsFiles[0]);
}

bool Denied(int err) { return err == EACCES || err == EPERM; }

// Why this instance does not serve when it could not take the lock. The
// instance that serves writes no error values for a second start: that is
// no failure of the service.
int CannotHold(const InstanceLock& instance, const ErrorRegistry& registry,
               const std::string& stateDir) {
  if (instance.outcome() == InstanceLock::Outcome::kTaken) {
    Log(LogLevel::kErr, "cannot serve: another instance serves " + stateDir + " (it holds " +
                            instance.path() + ")");
    return kExitCannotServe;
  }
  return CannotServe(registry, plat::posix::ErrnoToWin32(instance.error()), kLineStateDir,
                     instance.path() + ": " + std::strerror(instance.error()));
}

// USB/IP through vhci, or the stand-in that --fake-backend names; throws
// when it cannot be set up.
std::unique_ptr<Backend> MakeBackend(const Settings& settings,
                                     const std::shared_ptr<TlsServers>& tls) {
  if (settings.fakeBackend.empty()) {
    return MakeUsbipBackend(settings.sysfs, settings.stateDir, settings.pollSeconds * 1000, tls);
  }
  Log("stand-in backend from " + settings.fakeBackend);
  return std::make_unique<StandInBackend>(settings.fakeBackend);
}

// Reloads on every SIGHUP; returns the signal that asks the service to
// stop (SIGTERM or SIGINT).
int WaitForStop(const Settings& settings, ServiceState& state, TlsServers& tls) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  int received = 0;
  while (sigwait(&signals, &received) != 0 || received == SIGHUP) {
    if (received == SIGHUP) Reload(settings, state, tls);
  }
  return received;
}

// The rest of a start, under the instance lock, and the service's life
// until a stop signal.
int Serve(const Settings& settings, gid_t group, LoadedFiles& loaded,
          const ErrorRegistry& registry) {
  const AdminConfig& files = loaded.read.config;
  auto tls = std::make_shared<TlsServers>();
  tls->Replace(std::move(loaded.tls));
  Store store(settings.stateDir);
  Config config;
  try {
    config = store.Load();
  } catch (const StoreError& e) {
    return CannotServe(registry, Denied(e.error()) ? kCodeAccessDenied : kCodeInvalidData,
                       kLineStateFile, e.what(), kExitBadConfiguration);
  }
  Log("configuration loaded: " + std::to_string(config.servers.size()) + " servers, " +
      std::to_string(config.devices.size()) + " devices");

  std::unique_ptr<Backend> backend;
  try {
    backend = MakeBackend(settings, tls);
  } catch (const std::exception& e) {
    return CannotServe(registry, kCodeInvalidParameter, kLineBackend, e.what());
  }

  const UsbIds ids = LoadUsbIds();
  ServiceState state(
      std::move(config),
      ServiceState::SaveSteps{[&store](const Config& c) { store.Prepare(c); },
                              [&store] { store.Write(); }, [&store] { store.Release(); },
                              [&store](const Config& c, const ConfigPatch& since) {
                                store.Prepare(c, since);
                              }},
      [&ids](uint16_t vid, uint16_t pid) { return ids.Name(vid, pid); }, *backend);
  AutoConnectSchedule::Delays delays;
  delays.first = std::chrono::milliseconds(settings.retryBaseMs);
  state.SetAutoConnectTiming(delays, [] { return AutoConnectSchedule::Clock::now(); });
  // A server whose imports hang delays its own devices only.
  state.SetAutoConnectLanes(kAutoConnectLanes);
  EventBroadcaster events;
  AutoConnector autoConnector(
      [&state](const std::function<bool()>& stopping) { return state.RunAutoConnect(stopping); });
  state.SetChangeHook([&events] { events.SignalAll(); });
  state.SetAutoConnectHook([&autoConnector] { autoConnector.Wake(); });

  backend->Start(&state);
  state.MarkAttached(backend->Recover());
  state.WatchConfiguredServers();
  if (!state.ApplyManaged(files)) {
    autoConnector.Stop();
    state.StopAutoConnect();
    backend->Stop();
    return CannotServe(registry, kCodeWriteFault, kLineManaged,
                       "the configuration files could not be applied");
  }
  // Only now: what is still attached from before this start is known, so
  // nothing is attached twice.
  autoConnector.Start();

  LocalDeviceWatcher watcher(settings.sysfs, [&state](const std::vector<LocalDevice>& d) {
    state.SetLocalDevices(d);
  });
  watcher.Start();
  state.SetLocalDevices(watcher.Current());

  std::atomic<uint32_t> readiness{kReadinessServing};
  Handlers handlers(state, events, readiness);
  handlers.SetChangeGroup(settings.group);
  PipeServerOptions options;
  options.pipeDir = settings.pipeDir;
  options.group = group;
  PipeServer server(options, handlers);
  try {
    server.Start();
  } catch (const PipeError& e) {
    autoConnector.Stop();
    state.StopAutoConnect();
    backend->Stop();
    // A live instance serves the clients: what it does is no failure of
    // the service, so no error values are left for them.
    if (e.anotherInstance) {
      Log(LogLevel::kErr, std::string("cannot serve: ") + e.what());
      return kExitCannotServe;
    }
    return CannotServe(registry, e.code, kLinePipe, e.what());
  }
  registry.Clear();
  NotifyServiceManager("READY=1");
  Log("ready");

  const int received = WaitForStop(settings, state, *tls);
  Log(std::string("stopping on ") + (received == SIGTERM ? "SIGTERM" : "SIGINT"));
  NotifyServiceManager("STOPPING=1");
  server.Stop();
  // Changes still being saved answer through what is torn down below.
  state.FinishSaves();
  autoConnector.Stop();
  state.StopAutoConnect();
  backend->Stop();
  Log("stopped");
  return kExitStopped;
}

int Run(const Settings& settings, gid_t group, LoadedFiles& files) {
  const ErrorRegistry registry(settings.registryDir);
  Log("starting: state in " + settings.stateDir + ", pipe in " + settings.pipeDir);

  // The service writes as root in these: a directory anyone else may put
  // a name in (a link to a file of root's) stops the start. The state
  // directory is made as systemd's StateDirectory= would make it, so that
  // a start with fresh directories can save its first change.
  std::string why;
  const int registryDir = OpenTrustedDirectory(settings.registryDir, 0755, &why);
  if (registryDir < 0) {
    // No error values either: they would be written in that directory.
    Log(LogLevel::kErr, "cannot serve: " + why);
    return kExitCannotServe;
  }
  ::close(registryDir);
  const int stateDir = OpenTrustedDirectory(settings.stateDir, 0755, &why);
  if (stateDir < 0) {
    return CannotServe(registry, plat::posix::ErrnoToWin32(errno), kLineStateDir, why);
  }
  ::close(stateDir);
  // Before anything else reads or writes: a second instance must not
  // remove the first's half-written save, attach a device or even probe
  // the first's socket.
  const InstanceLock instance(settings.stateDir);
  if (instance.outcome() != InstanceLock::Outcome::kHeld) {
    return CannotHold(instance, registry, settings.stateDir);
  }
  return Serve(settings, group, files, registry);
}

}  // namespace

int main(int argc, char** argv) {
  // Each of the 64 workers would otherwise get a malloc arena of its own
  // and keep what a large snapshot or save once took in it: at a thousand
  // servers that multiplies the service's memory many times over. The
  // work that allocates much is serialised by the state's lock anyway.
  mallopt(M_ARENA_MAX, 2);
  // Every thread inherits this mask, so only sigwait below takes the stop
  // signals and SIGHUP; a broken connection never raises SIGPIPE.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  signal(SIGPIPE, SIG_IGN);

  SetLogToJournal(IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")));
  const std::vector<std::string> args(argv + 1, argv + argc);
  const ParsedSettings parsed =
      ParseSettings(args, [](const char* name) { return std::getenv(name); });
  if (parsed.outcome == ParsedSettings::kHelp) {
    std::fputs(HelpText().c_str(), stdout);
    return kExitStopped;
  }
  if (parsed.outcome == ParsedSettings::kVersion) {
    std::fputs("varentad 6.8\n", stdout);
    return kExitStopped;
  }
  if (parsed.outcome == ParsedSettings::kBad) {
    Log(LogLevel::kErr, parsed.error);
    return kExitBadConfiguration;
  }
  LoadedFiles loaded = LoadFiles(parsed.settings.configDir);
  const AdminConfigRead& files = loaded.read;
  if (parsed.outcome == ParsedSettings::kCheckConfig) {
    if (files.ok) return kExitStopped;
    std::fprintf(stderr, "%s\n", files.error.c_str());
    return kExitBadConfiguration;
  }
  if (!files.ok) {
    Log(LogLevel::kErr, "cannot start: " + files.error);
    return kExitBadConfiguration;
  }
  const Settings settings = WithFiles(parsed.settings, files.config);
  SetLogLevel(settings.logLevel);
  const group* g = ::getgrnam(settings.group.c_str());
  if (g == nullptr) {
    Log(LogLevel::kErr, (settings.groupGiven ? "--group" : "group") +
                            std::string(": no group named '") + settings.group + "'");
    return kExitBadConfiguration;
  }
  return Run(settings, g->gr_gid, loaded);
}

/*
 * Runs the peer's threads: one accepts pipe clients and starts a further thread per connection,
 * which serves it through ServeConnection and then closes the pipe. The stop event ties them
 * together, since the accept loop polls it and stalled connections wait on it. Stop also cleans up
 * after a Start that failed half way, and a second call finds nothing left to do.
 */
#include "tests/peer/peer.h"

#include "tests/peer/handle_channel.h"

namespace peer {
namespace {

// How often the accept loop looks at the stop event.
constexpr uint32_t kAcceptPollMs = 50;
// How long Stop lets a connection finish before it is ended.
constexpr uint32_t kConnectionGraceMs = 5000;

// Allocated per connection and freed by its thread; AcceptLoop frees it when the thread cannot be
// started.
struct ConnectionArgs {
  PeerState* state;
  plat::Handle handle;
};

}  // namespace

Peer::~Peer() { Stop(); }

bool Peer::Start(const Scenario& scenario, const std::string& logPath,
                 const std::string& pipeName) {
  if (acceptThread_) return false;
  if (!logPath.empty() && !log_.OpenFile(logPath)) return false;
  // PeerState keeps a reference to this copy, so it is set before the state is built.
  scenario_ = scenario;
  stopEvent_ = plat::CreateEvent(true, false, nullptr);
  listener_ = plat::CreatePipeListener(pipeName.c_str());
  if (!stopEvent_ || listener_ == plat::InvalidHandle()) {
    Stop();
    return false;
  }
  state_.reset(new PeerState(scenario_, log_, stopEvent_));
  acceptThread_ = plat::CreateThread(&Peer::AcceptMain, this, false);
  if (!acceptThread_) {
    Stop();
    return false;
  }
  return true;
}

void Peer::Stop() {
  if (stopEvent_) plat::SetEvent(stopEvent_);
  if (acceptThread_) {
    // The accept thread must end first, as it uses the listener and adds to the thread list taken
    // below.
    plat::WaitForSingleObject(acceptThread_, plat::kInfinite);
    plat::CloseHandle(acceptThread_);
    acceptThread_ = nullptr;
  }
  if (listener_ && listener_ != plat::InvalidHandle()) plat::CloseHandle(listener_);
  listener_ = nullptr;
  std::vector<plat::Handle> threads;
  {
    Lock hold(threadsMutex_);
    threads.swap(connectionThreads_);
  }
  for (plat::Handle thread : threads) {
    // The grace period runs for one thread after another, so three hung connections can take 15
    // seconds.
    if (plat::WaitForSingleObject(thread, kConnectionGraceMs) != plat::kWaitObject0)
      plat::TerminateThread(thread, 0xFFFFFFFF);
    plat::CloseHandle(thread);
  }
  // Connection threads use the state and may wait on the event, so both go after them.
  state_.reset();
  if (stopEvent_) plat::CloseHandle(stopEvent_);
  stopEvent_ = nullptr;
}

uint32_t Peer::AcceptMain(void* self) {
  static_cast<Peer*>(self)->AcceptLoop();
  return 0;
}

uint32_t Peer::ConnectionMain(void* arg) {
  ConnectionArgs* args = static_cast<ConnectionArgs*>(arg);
  {
    HandleChannel channel(args->handle);
    ServeConnection(channel, *args->state);
  }
  plat::CloseHandle(args->handle);
  delete args;
  return 0;
}

void Peer::AcceptLoop() {
  while (plat::WaitForSingleObject(stopEvent_, 0) == plat::kWaitTimeout) {
    plat::Handle client = plat::AcceptPipeClient(listener_, kAcceptPollMs);
    if (client == plat::InvalidHandle()) {
      // A timeout is the normal idle case; the pause keeps a lasting error from spinning the loop.
      if (plat::GetLastError() != plat::kErrorTimeout) plat::Sleep(kAcceptPollMs);
      continue;
    }
    ReapFinished();
    ConnectionArgs* args = new ConnectionArgs{state_.get(), client};
    plat::Handle thread = plat::CreateThread(&Peer::ConnectionMain, args, false);
    if (!thread) {
      plat::CloseHandle(client);
      delete args;
      continue;
    }
    Lock hold(threadsMutex_);
    connectionThreads_.push_back(thread);
  }
}

// Closes the handles of connection threads that have ended, so that a
// long-running peer does not pile them up.
void Peer::ReapFinished() {
  Lock hold(threadsMutex_);
  std::vector<plat::Handle> running;
  for (plat::Handle thread : connectionThreads_) {
    if (plat::WaitForSingleObject(thread, 0) == plat::kWaitObject0) plat::CloseHandle(thread);
    else running.push_back(thread);
  }
  connectionThreads_.swap(running);
}

}  // namespace peer

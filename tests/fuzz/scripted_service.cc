#include "tests/fuzz/scripted_service.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/peer/handle_channel.h"
#include "tests/peer/peer.h"

namespace fuzz {
namespace {

// An accept gives up this soon when no client is waiting, so that a drain
// asked for is seen at once.
constexpr uint32_t kAcceptPollMs = 1;

std::string& TempRoot() {
  static std::string root;
  return root;
}

void RemoveTempRoot() {
  std::error_code ignored;
  if (!TempRoot().empty()) std::filesystem::remove_all(TempRoot(), ignored);
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "scripted service: %s (error %u)\n", what, plat::GetLastError());
  std::abort();
}

void MakeTempDirectories() {
  char pattern[] = "/tmp/varenta-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Fail("cannot make a temporary directory");
  TempRoot() = pattern;
  std::atexit(RemoveTempRoot);
  const std::string pipes = TempRoot() + "/pipe";
  const std::string registry = TempRoot() + "/registry";
  std::error_code error;
  std::filesystem::create_directory(pipes, error);
  std::filesystem::create_directory(registry, error);
  if (error) Fail("cannot make the pipe and registry directories");
  ::setenv("VARENTA_PIPE_DIR", pipes.c_str(), 1);
  ::setenv("VARENTA_REGISTRY_DIR", registry.c_str(), 1);
}

}  // namespace

ScriptedService& ScriptedService::Instance() {
  static ScriptedService* service = new ScriptedService();
  return *service;
}

ScriptedService::ScriptedService() {
  MakeTempDirectories();
  listener_ = plat::CreatePipeListener(peer::kServicePipeName);
  if (listener_ == plat::InvalidHandle()) Fail("cannot listen on the service's pipe");
  drained_ = plat::CreateEvent(false, false, nullptr);
  if (drained_ == nullptr) Fail("cannot make an event");
  if (plat::CreateThread(&ScriptedService::ThreadMain, this, false) == nullptr) {
    Fail("cannot start the accepting thread");
  }
}

uint32_t ScriptedService::ThreadMain(void* self) {
  static_cast<ScriptedService*>(self)->AcceptLoop();
  return 0;
}

void ScriptedService::AcceptLoop() {
  for (;;) {
    // A drain asked for before this accept began is answered once the
    // accept finds no client waiting: every connection that the run made
    // was queued before the drain was asked for.
    const bool drain = drainAsked_.load();
    plat::Handle client = plat::AcceptPipeClient(listener_, kAcceptPollMs);
    if (client != plat::InvalidHandle()) {
      const Serve* serve = serve_.load();
      if (serve != nullptr) {
        peer::HandleChannel channel(client);
        (*serve)(channel);
      }
      plat::CloseHandle(client);
      continue;
    }
    if (drain) {
      drainAsked_.store(false);
      plat::SetEvent(drained_);
    }
  }
}

void ScriptedService::Run(const Serve& serve, const std::function<void()>& client) {
  serve_.store(&serve);
  client();
  drainAsked_.store(true);
  plat::WaitForSingleObject(drained_, plat::kInfinite);
  serve_.store(nullptr);
}

}  // namespace fuzz

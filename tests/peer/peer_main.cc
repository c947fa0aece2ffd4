// varenta-peer --scenario FILE --log FILE [--ready FILE] [--pipe NAME]
//
// Plays the service on its pipe until it is stopped (SIGTERM or SIGINT:
// the connections still being served end first, so that every request
// read is in the log) or killed. The ready file is written (empty) once
// the pipe listens, so a driver knows when to start the client.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tests/peer/peer.h"
#include "tests/peer/scenario.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

struct Options {
  std::string scenario, log, ready, pipe = peer::kServicePipeName;
};

int Usage() {
  std::fputs("usage: varenta-peer --scenario FILE --log FILE [--ready FILE] [--pipe NAME]\n",
             stderr);
  return 2;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    std::string value = argv[i + 1];
    if (std::strcmp(argv[i], "--scenario") == 0) o->scenario = value;
    else if (std::strcmp(argv[i], "--log") == 0) o->log = value;
    else if (std::strcmp(argv[i], "--ready") == 0) o->ready = value;
    else if (std::strcmp(argv[i], "--pipe") == 0) o->pipe = value;
    else return false;
  }
  return !o->scenario.empty() && !o->log.empty();
}

bool WriteReadyFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  return f && std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return Usage();
  peer::Scenario scenario;
  std::string error;
  if (!peer::LoadScenario(options.scenario, &scenario, &error)) {
    std::fprintf(stderr, "varenta-peer: %s: %s\n", options.scenario.c_str(), error.c_str());
    return 2;
  }
  peer::Peer server;
  if (!server.Start(scenario, options.log, options.pipe)) {
    std::fprintf(stderr, "varenta-peer: cannot serve %s (error %u)\n", options.pipe.c_str(),
                 static_cast<unsigned>(plat::GetLastError()));
    return 1;
  }
  if (!options.ready.empty() && !WriteReadyFile(options.ready)) {
    std::fprintf(stderr, "varenta-peer: cannot write %s\n", options.ready.c_str());
    return 1;
  }
  std::signal(SIGTERM, OnStopSignal);
  std::signal(SIGINT, OnStopSignal);
  while (g_stop == 0) plat::Sleep(20);
  server.Stop();
  return 0;
}

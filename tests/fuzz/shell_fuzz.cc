// Whole runs of the shell: the command line is parsed and dispatched
// through the front end and the link's real code, over the real pipe, to a
// stand-in service that answers each connection as a scenario of the test
// peer says (raw bytes included).
//
// Input: the command line's words, one a line, then an empty line, then
// the scenario text. Scenarios that do not parse are passed over, and so
// are texts repeated more than kMostRepeats times: their size is the
// stand-in's, not the shell's, problem.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "frontend/console.h"
#include "frontend/dispatch.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/scripted_service.h"
#include "tests/peer/connection.h"
#include "tests/peer/request_log.h"
#include "tests/peer/scenario.h"

namespace {

constexpr unsigned long kMostRepeats = 1u << 16;
// A run makes a handful of requests: the three of the start-up, then for
// the policy commands a few tries of two reads, and a write. No service
// can talk it into many more.
constexpr size_t kMostRequests = 32;

struct ShellInput {
  std::vector<std::string> words;
  std::string scenario;
};

ShellInput Split(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ShellInput input;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end == at) {
      ++at;
      break;
    }
    input.words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (at < text.size()) input.scenario = text.substr(at);
  return input;
}

bool RepeatsStaySmall(const std::string& scenario) {
  for (size_t star = scenario.find('*'); star != std::string::npos;
       star = scenario.find('*', star + 1)) {
    const unsigned long times = std::strtoul(scenario.c_str() + star + 1, nullptr, 0);
    if (times > kMostRepeats) return false;
  }
  return true;
}

// The stand-in sends a policy reply's first five bytes and then waits for
// the shell's ask. A raw reply shorter than that leaves both sides waiting
// until the shell's time-out, as a service that stops answering would: a
// minute per input, which says nothing new. A cut reply closes instead
// (`fault 0x300B close-after N`).
bool PolicyRepliesReachTheAsk(const peer::Scenario& scenario) {
  constexpr size_t kPolicyHead = 5;
  constexpr uint32_t kPolicyRead = 0x300B;
  // Every policy read is answered as one of the `nth` overrides says, laid
  // over the general one, or as the general one alone.
  std::vector<uint32_t> ordinals;
  uint32_t highest = 0;
  for (const auto& entry : scenario.overrides) {
    if (entry.first.first != kPolicyRead) continue;
    ordinals.push_back(entry.first.second);
    highest = std::max(highest, entry.first.second);
  }
  ordinals.push_back(highest + 1);
  for (uint32_t ordinal : ordinals) {
    const peer::Override o = scenario.OverrideFor(kPolicyRead, ordinal);
    if (!o.raw || o.raw->size() >= kPolicyHead) continue;
    const bool closes = o.closeAfter && *o.closeAfter <= o.raw->size();
    if (!closes) return false;
  }
  return true;
}

bool IsExitStatus(int status) {
  return status == kStatusDone || status == kStatusUsage || status == kStatusNoService ||
         status == kStatusNotFound || status == kStatusRefused;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::ScriptedService::Instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ShellInput input = Split(data, size);
  if (!RepeatsStaySmall(input.scenario)) return -1;
  peer::Scenario scenario;
  std::string error;
  if (!peer::ParseScenario(input.scenario, &scenario, &error)) return -1;
  if (!PolicyRepliesReachTheAsk(scenario)) return -1;

  std::vector<std::vector<char>> storage;
  storage.push_back({'v', 'a', 'r', 'e', 'n', 't', 'a', 's', 'h', '\0'});
  for (const std::string& w : input.words) {
    storage.emplace_back(w.begin(), w.end());
    storage.back().push_back('\0');
  }
  std::vector<char*> argv;
  for (std::vector<char>& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  ParseResults parsed;
  CCommandLine(static_cast<int>(storage.size()), argv.data()).Parse(parsed);

  // Without a stop event a stall ends the connection at once instead of
  // holding it open.
  peer::RequestLog log;
  peer::PeerState state(scenario, log, nullptr);
  int status = -1;
  {
    ConsoleCapture quiet;
    fuzz::ScriptedService::Instance().Run(
        [&](ByteChannel& conn) { peer::ServeConnection(conn, state); },
        [&] { status = RunShell(parsed); });
  }
  FUZZ_CHECK(IsExitStatus(status));
  FUZZ_CHECK(log.Records().size() <= kMostRequests);
  return 0;
}

// The link's test fixture: the test peer playing the service on a pipe
// and registry of the test's own.
#ifndef VARENTA_TESTS_LINK_LINK_TEST_SUPPORT_H
#define VARENTA_TESTS_LINK_LINK_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/peer/peer.h"
#include "tests/peer/scenario.h"
#include "tests/support/test_support.h"

namespace linktest {

using namespace testsupport;

// A pipe directory and a registry of the test's own, and the test peer
// playing the service on that pipe.
class ServiceTest : public ::testing::Test {
 protected:
  // Starts the peer with a scenario text.
  void Serve(const std::string& scenarioText) {
    peer::Scenario scenario;
    std::string error;
    ASSERT_TRUE(peer::ParseScenario(scenarioText, &scenario, &error)) << error;
    ASSERT_TRUE(service.Start(scenario));
  }

  // The command codes the service received, in arrival order.
  std::vector<uint32_t> Commands() const {
    std::vector<uint32_t> commands;
    for (const peer::RequestRecord& r : service.Requests()) commands.push_back(r.command);
    return commands;
  }

  size_t CountOf(uint32_t command) const {
    size_t n = 0;
    for (uint32_t c : Commands()) n += c == command ? 1 : 0;
    return n;
  }

  TempDir pipeDir;
  TempDir registryDir;
  ScopedEnv pipeEnv{"VARENTA_PIPE_DIR", pipeDir.str()};
  ScopedEnv registryEnv{"VARENTA_REGISTRY_DIR", registryDir.str()};
  peer::Peer service;
};

}  // namespace linktest

#endif  // VARENTA_TESTS_LINK_LINK_TEST_SUPPORT_H

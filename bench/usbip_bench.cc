// The USB/IP client's cost per poll: decoding a device list from memory,
// and a whole ListDevices (connect, request, reply, close) against the
// test server on loopback, for 1 to 1,000 devices; and the same through
// TLS, with stunnel (the shipped example configuration) in front of the
// test server. The CPU column is the client's own: what polling costs the
// service per server and period.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "protocol/usbip/usbip_ops.h"
#include "service/usbip/tls_session.h"
#include "service/usbip/usbip_client.h"
#include "tests/service/usbip/usbip_test_server.h"
#include "tests/support/stunnel_process.h"

namespace {

// Has the protocol's own writer encode the list into a memory channel, so the decoding benchmark
// reads what that writer produces. Device i is numbered i + 1: a count of 100 gives bus ids 9-1 to
// 9-100.
std::vector<uint8_t> EncodedList(int count) {
  std::vector<usbip::ListedDevice> devices(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    usbip::Device& d = devices[i].device;
    d.path = "/sys/devices/platform/bench/9-" + std::to_string(i + 1);
    d.busid = "9-" + std::to_string(i + 1);
    d.busnum = 9;
    d.devnum = static_cast<uint32_t>(i + 1);
    d.speed = usbip::kSpeedHigh;
    d.bNumInterfaces = 2;
    // The two entries match the bNumInterfaces of 2 set above, so change both together.
    devices[i].interfaces = {{8, 6, 0x50, 0}, {3, 1, 1, 0}};
  }
  MemoryChannel out;
  usbip::WriteDeviceListReply(out, devices);
  return out.output;
}

void BM_DecodeDeviceList(benchmark::State& state) {
  const std::vector<uint8_t> bytes = EncodedList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new channel for each pass lets every decode start at the first byte; building it is part
    // of the measured time.
    MemoryChannel in(bytes);
    benchmark::DoNotOptimize(usbip::ReadDeviceListReply(in));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeDeviceList)->Arg(1)->Arg(100)->Arg(1000);

void BM_ListDevicesLoopback(benchmark::State& state) {
  testsupport::UsbipTestServer server;
  // The benchmark's argument, the device count, goes to the server as text. Starting it before the
  // loop keeps its start-up out of the time.
  if (!server.Start({"--flood", std::to_string(state.range(0))})) {
    state.SkipWithError("the test server did not start");
    return;
  }
  for (auto _ : state) {
    const varentad::ListResult r = varentad::ListDevices("127.0.0.1", server.port(), 5000);
    if (!r.view.reachable) {
      state.SkipWithError(r.reason.c_str());
      // SkipWithError only marks the run as failed, so the loop has to be left explicitly.
      break;
    }
  }
}
BENCHMARK(BM_ListDevicesLoopback)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ListDevicesOverTls(benchmark::State& state) {
  // Declared before the server and stunnel so that it is destroyed after them, as stunnel is given
  // paths inside it.
  testsupport::TempDir work;
  const std::string certs = work.path() + "/certs";
  const std::string make = std::string(VARENTA_SOURCE_DIR) + "/tests/support/make_test_certs.sh " +
                           certs + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("the certificates were not made (certtool)");
    return;
  }
  testsupport::UsbipTestServer server;
  if (!server.Start({"--flood", std::to_string(state.range(0))})) {
    state.SkipWithError("the test server did not start");
    return;
  }
  testsupport::StunnelProcess stunnel;
  // Needs the port of the running test server, hence the start order.
  if (!stunnel.Start(std::string(VARENTA_SOURCE_DIR) + "/packaging/stunnel-usbip.conf", certs,
                     "server", server.port(), work.path())) {
    state.SkipWithError("stunnel did not start");
    return;
  }
  varentad::TlsCredentials::Failed failed;
  std::string why;
  // Loaded once and passed to each call, so reading the certificate file is not measured.
  const auto credentials =
      varentad::TlsCredentials::Load({certs + "/ca.pem", "", "", ""}, &failed, &why);
  if (!credentials) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    // The client connects to stunnel's port, not the server's.
    const varentad::ListResult r =
        varentad::ListDevices("127.0.0.1", stunnel.port(), 5000, -1, credentials);
    if (!r.view.reachable) {
      state.SkipWithError(r.reason.c_str());
      break;
    }
  }
}
// The same device counts as the loopback run, so the difference between the two shows the cost of
// TLS.
BENCHMARK(BM_ListDevicesOverTls)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

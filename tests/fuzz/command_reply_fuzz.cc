// The replies of the server and device commands: the status and error
// reply of the plain requests, the new server's identifier, and the extra
// reply of a device connection.
//
// Input: u8 exchange (0 add a server, 1 connect a device, 2 to 4 a plain
// request with one to three words), then the service's reply.
#include "protocol/byte_stream.h"
#include "protocol/pipe/client/command_exchange.h"
#include "protocol/pipe/framing.h"
#include "protocol/pipe/wire.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kNoIdYet = 0xA5A5A5A5u;
// A device connection's failure brings at most this many words.
constexpr size_t kMostConnectWords = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader input(data, size);
  const uint8_t exchange = input.U8() % 5;
  MemoryChannel conn(input.Rest());
  uint32_t serverId = kNoIdYet;
  uint32_t expectedCommand = 0;
  const fuzz::Outcome outcome = fuzz::Run([&] {
    switch (exchange) {
      case 0:
        expectedCommand = kCommandAddServer;
        command::AddServer(conn, "host.example", 32032, 1, &serverId);
        break;
      case 1:
        expectedCommand = kCommandConnectDevice;
        command::ConnectDevice(conn, 1, 2);
        break;
      case 2:
        expectedCommand = kCommandRemoveServer;
        SendRequest(conn, 1, kCommandRemoveServer);
        break;
      case 3:
        expectedCommand = kCommandAddExclusion;
        SendRequest(conn, 1, 2, kCommandAddExclusion);
        break;
      default:
        expectedCommand = kCommandSetFlags;
        SendRequest(conn, 1, 2, 3, kCommandSetFlags);
        break;
    }
  });
  FUZZ_CHECK(conn.output.size() >= 4 && wire::LoadU32(conn.output.data()) == expectedCommand);
  FUZZ_CHECK(conn.readPos <= conn.input.size());
  // The identifier is stored only when the whole reply arrived.
  if (exchange == 0 && outcome.raised) FUZZ_CHECK(serverId == kNoIdYet);
  // The status, the count, the code and the words: a larger count is not
  // read on.
  if (exchange == 1) FUZZ_CHECK(conn.readPos <= 4 * (3 + kMostConnectWords));
  return 0;
}

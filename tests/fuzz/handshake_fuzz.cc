// The service's answer to the connection's offer word, read by the
// client's end of the handshake: the input is every byte the service sends
// after the offer.
#include "protocol/byte_stream.h"
#include "protocol/pipe/handshake.h"
#include "protocol/pipe/wire.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool IsConnectResult(int32_t result) {
  return result == kConnectOk || result == kConnectNoSession || result == kConnectRefused ||
         result == kConnectReadFailed || result == kConnectMismatch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryChannel conn(std::vector<uint8_t>(data, data + size));
  const int32_t result = handshake::RunClient(conn);

  FUZZ_CHECK(IsConnectResult(result));
  FUZZ_CHECK(conn.output.size() >= 4 && wire::LoadU32(conn.output.data()) == handshake::kOfferWord);
  // Nothing beyond the request word is read.
  FUZZ_CHECK(conn.readPos <= 4);
  if (size < 4) {
    FUZZ_CHECK(result == kConnectReadFailed);
    FUZZ_CHECK(conn.output.size() == 4);
    return 0;
  }
  const uint32_t request = wire::LoadU32(data);
  if ((request & ~handshake::kKnownRequestBits) != 0) {
    // A request of what was not offered gets nothing more.
    FUZZ_CHECK(result ==
               ((request & handshake::kRefusalBit) != 0 ? kConnectRefused : kConnectMismatch));
    FUZZ_CHECK(conn.output.size() == 4);
  } else if (result == kConnectOk) {
    // A word for each bit asked, the session id first.
    const size_t words =
        ((request & handshake::kWantSession) != 0) + ((request & handshake::kWantProcess) != 0);
    FUZZ_CHECK(conn.output.size() == 4 + 4 * words);
  } else {
    FUZZ_CHECK(result == kConnectNoSession);
  }
  return 0;
}

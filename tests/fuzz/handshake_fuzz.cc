// The service's answer to the connection's offer word, through the pipe
// connection's real connect: the input is every byte the service sends
// after it has read the offer.
#include <vector>

#include "link/user_iface.h"
#include "protocol/wire.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/scripted_service.h"
#include "tests/peer/peer.h"

namespace {

constexpr uint32_t kOfferWord = 3;

bool IsConnectResult(int32_t result) {
  return result == kConnectOk || result == kConnectNoSession || result == kConnectRefused ||
         result == kConnectReadFailed || result == kConnectMismatch;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::ScriptedService::Instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> answer(data, data + size);
  std::vector<uint8_t> received;
  int32_t result = -1;
  fuzz::ScriptedService::Instance().Run(
      [&](ByteChannel& conn) {
        uint8_t byte;
        while (received.size() < 4 && conn.Read(&byte, 1)) received.push_back(byte);
        if (!answer.empty()) conn.Write(answer.data(), static_cast<uint32_t>(answer.size()));
        // An answer cut short ends with the connection; a whole one waits
        // for whatever the client sends until it closes.
        if (answer.size() < 4) return;
        while (conn.Read(&byte, 1)) received.push_back(byte);
      },
      [&] {
        CUserIface conn;
        result = conn.Connect(peer::kServicePipeName);
      });

  FUZZ_CHECK(IsConnectResult(result));
  FUZZ_CHECK(received.size() >= 4 && wire::LoadU32(received.data()) == kOfferWord);
  const uint32_t request = size >= 4 ? wire::LoadU32(data) : 0;
  // A whole answer that asks for what the client offered is answered with
  // a word for each bit asked; anything else gets nothing more.
  const bool acceptable = size >= 4 && (request & ~kOfferWord) == 0;
  if (size < 4) FUZZ_CHECK(result == kConnectReadFailed);
  if (result == kConnectOk) {
    FUZZ_CHECK(acceptable);
    const size_t words = ((request & 1) != 0) + ((request & 2) != 0);
    FUZZ_CHECK(received.size() == 4 + 4 * words);
  } else {
    if (size >= 4 && !acceptable) {
      FUZZ_CHECK(result == ((request & 0x80000000u) != 0 ? kConnectRefused : kConnectMismatch));
    }
    FUZZ_CHECK(received.size() <= 8);
  }
  return 0;
}

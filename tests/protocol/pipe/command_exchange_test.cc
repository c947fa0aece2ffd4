/*
 * Runs each client command against a MemoryChannel loaded with the service's reply, then compares
 * the bytes written, how far the reply was read and the module, line and code of whatever was
 * raised. The argument checks take no channel and are driven from a table of their own. A reply
 * starts with a 32-bit status: non-zero is followed by the command's results, zero by an error
 * record that is raised with the service's own module and line. Failures found on the client side
 * carry module 14 and a line number particular to the failing step, so those numbers are part of
 * what is tested.
 */
#include "protocol/pipe/client/command_exchange.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/pipe/exception_ex.h"
#include "tests/support/test_support.h"

using testsupport::Bytes;
using testsupport::Catch;
using testsupport::Raised;

namespace {

// All ones stands for a missing identifier in most checks, yet CheckRemoveServer accepts it and
// ConnectDevice sends it unchanged as the server.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint16_t kAccepted = 0;

// ---- Argument checks --------------------------------------------------------

struct CheckCase {
  const char* what;
  // Wrapping the call gives checks with different parameter lists one signature, so a single table
  // can hold them all.
  std::function<void()> check;
  uint16_t line;  // kAccepted when the arguments pass
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.what; }

class ArgumentCheckTest : public ::testing::TestWithParam<CheckCase> {};

// The line is what tells one failed check from another, since module 14 and code 87 are the same
// for every rejected case. CheckAddServer, for instance, has 425 for null and 431 for a text that
// is too long.
TEST_P(ArgumentCheckTest, RejectsWithCode87AtItsLine) {
  const Raised r = Catch(GetParam().check);
  if (GetParam().line == kAccepted) {
    EXPECT_FALSE(r.raised);
  } else {
    EXPECT_RAISED(r, 14, GetParam().line, 87);
  }
}

// These sit at namespace scope because the table's lambdas capture nothing and call c_str() only
// when the test runs. A local string would be gone by then.
const std::string k255(255, 'a');
const std::string k256(256, 'a');

// The cases sit on both sides of each limit: 255 characters pass and 256 do not, and server
// 0x0FFFFFFF passes where 0x10000000 does not. Server 0 is accepted for exclusions and device
// flags but refused for removal.
INSTANTIATE_TEST_SUITE_P(
    Commands, ArgumentCheckTest,
    ::testing::Values(
        CheckCase{"AddServer null", [] { command::CheckAddServer(nullptr); }, 425},
        CheckCase{"AddServer empty", [] { command::CheckAddServer(""); }, kAccepted},
        CheckCase{"AddServer 255", [] { command::CheckAddServer(k255.c_str()); }, kAccepted},
        CheckCase{"AddServer 256", [] { command::CheckAddServer(k256.c_str()); }, 431},
        CheckCase{"RemoveServer 0", [] { command::CheckRemoveServer(0); }, 499},
        CheckCase{"RemoveServer -1", [] { command::CheckRemoveServer(kNone); }, kAccepted},
        CheckCase{"AddExclusion local", [] { command::CheckAddExclusion(0, 7); }, kAccepted},
        CheckCase{"AddExclusion no server", [] { command::CheckAddExclusion(kNone, 7); }, 1225},
        CheckCase{"AddExclusion no device", [] { command::CheckAddExclusion(1, kNone); }, 1225},
        CheckCase{"AddExclusion device 0", [] { command::CheckAddExclusion(1, 0); }, 1225},
        CheckCase{"RemoveExclusion local", [] { command::CheckRemoveExclusion(0, 7); }, kAccepted},
        CheckCase{"RemoveExclusion no server", [] { command::CheckRemoveExclusion(kNone, 7); },
                  1305},
        CheckCase{"RemoveExclusion device 0", [] { command::CheckRemoveExclusion(1, 0); }, 1305},
        CheckCase{"ConnectDevice", [] { command::CheckConnectDevice(5); }, kAccepted},
        CheckCase{"ConnectDevice 0", [] { command::CheckConnectDevice(0); }, 1388},
        CheckCase{"ConnectDevice -1", [] { command::CheckConnectDevice(kNone); }, 1388},
        CheckCase{"DisconnectDevice 0", [] { command::CheckDisconnectDevice(0); }, 1572},
        CheckCase{"DisconnectDevice -1", [] { command::CheckDisconnectDevice(kNone); }, 1572},
        CheckCase{"SetDeviceFlags highest", [] { command::CheckSetDeviceFlags(0x0FFFFFFF, 5); },
                  kAccepted},
        CheckCase{"SetDeviceFlags local", [] { command::CheckSetDeviceFlags(0, 5); }, kAccepted},
        CheckCase{"SetDeviceFlags above", [] { command::CheckSetDeviceFlags(0x10000000, 5); },
                  2335},
        CheckCase{"SetDeviceFlags no server", [] { command::CheckSetDeviceFlags(kNone, 5); }, 2335},
        CheckCase{"SetDeviceFlags device 0", [] { command::CheckSetDeviceFlags(1, 0); }, 2335},
        CheckCase{"SetDeviceFlags no device", [] { command::CheckSetDeviceFlags(1, kNone); },
                  2335}),
    [](const ::testing::TestParamInfo<CheckCase>& info) {
      // Test names may not contain spaces or signs, so only letters and digits are kept.
      // "RemoveServer -1" at index 5 becomes "RemoveServer1_5"; the index keeps names unique even
      // if two texts shrink to the same letters.
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p) {
        // isalnum is undefined for negative values, which a plain char can hold.
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name + "_" + std::to_string(info.index);
    });

// ---- AddServer --------------------------------------------------------------

TEST(AddServerTest, SendsTheAddressThePortsLowBitsAndOnlyFlagBit0) {
  MemoryChannel conn(Bytes().U32(1).U32(42).data);
  uint32_t id = 0;
  // 65616 is 65536 + 80, so 80 is left in the 16-bit port field, and of the all-ones flags just
  // the value 1 goes out.
  command::AddServer(conn, "hub.example", 65616, 0xFFFFFFFF, &id);
  EXPECT_EQ(conn.output, Bytes().U32(0x2001).Text("hub.example").U16(80).U32(1).data);
  EXPECT_EQ(id, 42u);
}

TEST(AddServerTest, EmptyAddressGoesAsItsLengthAlone) {
  MemoryChannel conn(Bytes().U32(1).U32(3).data);
  uint32_t id = 0;
  command::AddServer(conn, "", 32032, 0, &id);
  // Text is a 32-bit length followed by the characters, so an empty one is four zero bytes with no
  // terminator.
  EXPECT_EQ(conn.output, Bytes().U32(0x2001).U32(0).U16(32032).U32(0).data);
}

// This is the longest address CheckAddServer lets through, so it must not be cut on the way out.
TEST(AddServerTest, AddressOf255CharactersIsSentWhole) {
  MemoryChannel conn(Bytes().U32(1).U32(3).data);
  uint32_t id = 0;
  command::AddServer(conn, k255.c_str(), 1, 0, &id);
  EXPECT_EQ(conn.output, Bytes().U32(0x2001).Text(k255).U16(1).U32(0).data);
}

TEST(AddServerTest, NullIdentifierPlaceStillReadsTheWholeReply) {
  MemoryChannel conn(Bytes().U32(1).U32(42).data);
  command::AddServer(conn, "a", 1, 0, nullptr);
  // An identifier left in the channel would be read as the status of the next reply.
  EXPECT_EQ(conn.readPos, conn.input.size());
}

TEST(AddServerTest, RefusalRaisesTheServicesRecordAndStoresNoIdentifier) {
  MemoryChannel conn(Bytes().U32(0).U16(3).U16(200).U32(1167).data);
  uint32_t id = 99;
  EXPECT_RAISED(Catch([&] { command::AddServer(conn, "a", 1, 0, &id); }), 3, 200, 1167);
  EXPECT_EQ(id, 99u);
}

// A place to break the stream, counted in bytes from its start, and the line expected in the
// error. The offset limits either what can be written or how much of the reply exists.
struct Site {
  size_t offset;
  uint16_t line;
};

TEST(AddServerTest, RequestBrokenAtEachFieldFailsAtThatFieldsLine) {
  // Code 4, address length 4, "abc" 3, port 2, flags 4.
  const Site sites[] = {{0, 448}, {4, 451}, {8, 456}, {11, 460}, {13, 463}};
  for (const Site& s : sites) {
    SCOPED_TRACE(s.line);
    MemoryChannel conn(Bytes().U32(1).U32(42).data);
    conn.writeLimit = s.offset;
    EXPECT_RAISED(Catch([&] { command::AddServer(conn, "abc", 1, 0, nullptr); }), 14, s.line,
                  plat::kErrorNoData);
  }
}

TEST(AddServerTest, ReplyBrokenAtEachFieldFailsAtThatFieldsLine) {
  // Offsets 2 and 7 cut a field in the middle: a partly received word fails at the same line as
  // one that never came.
  const Site sites[] = {{0, 466}, {2, 466}, {4, 472}, {7, 472}};
  const std::vector<uint8_t> reply = Bytes().U32(1).U32(42).data;
  for (const Site& s : sites) {
    SCOPED_TRACE(s.offset);
    MemoryChannel conn(std::vector<uint8_t>(reply.begin(), reply.begin() + s.offset));
    uint32_t id = 99;
    EXPECT_RAISED(Catch([&] { command::AddServer(conn, "abc", 1, 0, &id); }), 14, s.line,
                  plat::kErrorBrokenPipe);
    // The caller's variable may change only once the whole identifier has arrived.
    EXPECT_EQ(id, 99u);
  }
}

// ---- ConnectDevice ----------------------------------------------------------

TEST(ConnectDeviceTest, CountZeroIsSuccess) {
  // With a count of 0 no code follows, so these eight bytes are the entire reply.
  MemoryChannel conn(Bytes().U32(1).U32(0).data);
  command::ConnectDevice(conn, kNone, 5);
  EXPECT_EQ(conn.output, Bytes().U32(0x2003).U32(kNone).U32(5).data);
  EXPECT_EQ(conn.readPos, conn.input.size());
}

TEST(ConnectDeviceTest, ReportedFailureIsRaisedAfterTheWholeReplyWasRead) {
  // The count covers the extra words but not the code before them: status, count 2, code 1167 and
  // two words make 20 bytes. Raising before the last word was read would leave the channel out of
  // step for the next command.
  MemoryChannel conn(Bytes().U32(1).U32(2).U32(1167).U32(0xAAAA).U32(0xBBBB).data);
  EXPECT_RAISED(Catch([&] { command::ConnectDevice(conn, 1, 5); }), 14, 1421, 1167);
  EXPECT_EQ(conn.readPos, conn.input.size());
}

// Up to 1024 extra words are read; a larger count fails at its own site
// with code 13 before the code or any word is read.
TEST(ConnectDeviceTest, CountAbove1024FailsBeforeAnyWordIsRead) {
  Bytes most;
  most.U32(1).U32(1024).U32(1167);
  for (int i = 0; i < 1024; ++i) most.U32(static_cast<uint32_t>(i));
  MemoryChannel ok(most.data);
  EXPECT_RAISED(Catch([&] { command::ConnectDevice(ok, 1, 5); }), 14, 1421, 1167);
  EXPECT_EQ(ok.readPos, ok.input.size());

  for (const uint32_t count : {1025u, 0xFFFFFFFFu}) {
    MemoryChannel wild(Bytes().U32(1).U32(count).U32(1167).U32(0).data);
    EXPECT_RAISED(Catch([&] { command::ConnectDevice(wild, 1, 5); }), 14, 1407,
                  plat::kErrorInvalidData);
    EXPECT_EQ(wild.readPos, 8u) << count;
  }
}

TEST(ConnectDeviceTest, RefusalRaisesTheServicesRecord) {
  MemoryChannel conn(Bytes().U32(0).U16(7).U16(300).U32(4319).data);
  EXPECT_RAISED(Catch([&] { command::ConnectDevice(conn, 1, 5); }), 7, 300, 4319);
}

TEST(ConnectDeviceTest, ReplyBrokenAtEachFieldFailsAtThatFieldsLine) {
  // Status 4, count 4, code 4, then two words.
  const Site sites[] = {{4, 1407}, {8, 1412}, {12, 1417}, {16, 1417}, {19, 1417}};
  const std::vector<uint8_t> reply = Bytes().U32(1).U32(2).U32(1167).U32(1).U32(2).data;
  for (const Site& s : sites) {
    SCOPED_TRACE(s.offset);
    MemoryChannel conn(std::vector<uint8_t>(reply.begin(), reply.begin() + s.offset));
    EXPECT_RAISED(Catch([&] { command::ConnectDevice(conn, 1, 5); }), 14, s.line,
                  plat::kErrorBrokenPipe);
  }
}

}  // namespace

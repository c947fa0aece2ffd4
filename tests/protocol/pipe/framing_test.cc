/*
 * Exercises the framing shared by the commands over an in-memory channel. SendRequest writes a
 * command code and one to three words, then reads a status; non-zero returns with any result still
 * unread, while zero goes on to RaiseErrorReply, which reads module, line and code and raises
 * them. A transfer that fails on the way raises module 14 with a line particular to that field.
 * The location of an error holds the module in its upper 16 bits and the line in its lower 16.
 */
#include "protocol/pipe/framing.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/platform.h"
#include "protocol/pipe/exception_ex.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Catch;
using testsupport::Raised;

// Low byte first, whatever the byte order of the machine: 0x3004 becomes 04 30 00 00.
void PutU32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void PutU16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> v;
  for (uint32_t w : words) PutU32(v, w);
  return v;
}

// Twelve bytes: a zero status, two 16-bit fields and the 32-bit code. RaiseErrorReply itself
// expects the stream to start after the status.
std::vector<uint8_t> ErrorReply(uint16_t module, uint16_t line, uint32_t code) {
  std::vector<uint8_t> v;
  PutU32(v, 0);
  PutU16(v, module);
  PutU16(v, line);
  PutU32(v, code);
  return v;
}

// The three SendRequest members, called alike so a table can drive them.
void Send(ByteChannel& conn, int words, uint32_t command) {
  // The command is the last argument but the first word written. A count outside 1 to 3 sends
  // nothing.
  if (words == 1) SendRequest(conn, 11, command);
  if (words == 2) SendRequest(conn, 11, 22, command);
  if (words == 3) SendRequest(conn, 11, 22, 33, command);
}

TEST(SendRequest, WritesCodeThenWordsAndLeavesTheResultToTheCaller) {
  MemoryChannel conn(Words({1, 0xABCD}));
  SendRequest(conn, 7, 9, 1, 0x3004);
  EXPECT_EQ(conn.output, Words({0x3004, 7, 9, 1}));
  EXPECT_EQ(conn.readPos, 4u);  // the status only; the result is the caller's

  MemoryChannel one(Words({0xFFFFFFFF}));
  SendRequest(one, 0xFFFFFFFF, 0x2002);  // any non-zero status is success
  EXPECT_EQ(one.output, Words({0x2002, 0xFFFFFFFF}));
}

TEST(SendRequest, StatusZeroRaisesTheServiceRecordAsReceived) {
  // Each overload reads the status itself, so each one has to be shown to pass the record on.
  for (int words = 1; words <= 3; ++words) {
    MemoryChannel conn(ErrorReply(3, 200, 1167));
    Raised r = Catch([&] { Send(conn, words, 0x2003); });
    ASSERT_TRUE(r.raised) << words;
    EXPECT_EQ(r.module, 3);
    EXPECT_EQ(r.line, 200);
    EXPECT_EQ(r.code, 1167u);
    EXPECT_EQ(r.location, 0x000300C8u);
  }
}

TEST(SendRequest, EachFailedTransferNamesItsSite) {
  struct Case {
    int words;
    size_t writeLimit;  // bytes that go out before writing fails
    uint16_t line;
    uint32_t code;
  };
  // Each step of four bytes lets one more word out. For one word, limits 0 and 4 stop the code and
  // the word; 8 lets the whole request through, so the failure moves to the status read and the
  // code changes to a broken pipe.
  const Case cases[] = {
      {1, 0, 4260, plat::kErrorNoData},      {1, 4, 4263, plat::kErrorNoData},
      {1, 8, 4266, plat::kErrorBrokenPipe},  {2, 0, 4282, plat::kErrorNoData},
      {2, 4, 4285, plat::kErrorNoData},      {2, 8, 4288, plat::kErrorNoData},
      {2, 12, 4291, plat::kErrorBrokenPipe}, {3, 0, 4308, plat::kErrorNoData},
      {3, 4, 4311, plat::kErrorNoData},      {3, 8, 4314, plat::kErrorNoData},
      {3, 12, 4317, plat::kErrorNoData},     {3, 16, 4320, plat::kErrorBrokenPipe},
  };
  for (const Case& c : cases) {
    MemoryChannel conn;  // nothing to read: the status read fails
    conn.writeLimit = c.writeLimit;
    Raised r = Catch([&] { Send(conn, c.words, 0x2004); });
    ASSERT_TRUE(r.raised) << c.line;
    EXPECT_EQ(r.module, 14) << c.line;
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.code, c.code) << c.line;
  }
}

TEST(SendRequest, StatusThatArrivesInPartIsABrokenRead) {
  // Two of the four status bytes arrive. The 1 among them must not be taken for success.
  MemoryChannel conn({1, 0});
  Raised r = Catch([&] { SendRequest(conn, 1, 0x2002); });
  EXPECT_EQ(r.location, 0x000E0000u | 4266);
  EXPECT_EQ(r.code, plat::kErrorBrokenPipe);
}

TEST(RaiseErrorReply, BrokenReplyNamesTheFieldThatWasMissing) {
  const std::vector<uint8_t> whole = {3, 0, 200, 0, 0x8F, 4, 0, 0};
  struct Case {
    size_t kept;
    uint16_t line;
  };
  // Keeping 2 or 3 bytes completes the module and breaks the line field, hence 4636 for both.
  const Case cases[] = {{0, 4633}, {1, 4633}, {2, 4636}, {3, 4636}, {4, 4639}, {7, 4639}};
  for (const Case& c : cases) {
    MemoryChannel conn(std::vector<uint8_t>(whole.begin(), whole.begin() + c.kept));
    Raised r = Catch([&] { RaiseErrorReply(conn); });
    ASSERT_TRUE(r.raised);
    EXPECT_EQ(r.module, 14) << c.kept;
    EXPECT_EQ(r.line, c.line) << c.kept;
    EXPECT_EQ(r.code, plat::kErrorBrokenPipe) << c.kept;
  }
  MemoryChannel conn(whole);
  Raised r = Catch([&] { RaiseErrorReply(conn); });
  EXPECT_EQ(r.location, 0x000300C8u);
  EXPECT_EQ(r.code, 1167u);
}

TEST(RaiseErrorReply, PipeBreakingAfterStatusZeroIsReportedAtTheLineSite) {
  std::vector<uint8_t> reply = Words({0});
  PutU16(reply, 3);
  MemoryChannel conn(reply);
  Raised r = Catch([&] { SendRequest(conn, 5, 0x2002); });
  EXPECT_EQ(r.location, 0x000E121Cu);
  EXPECT_EQ(r.code, plat::kErrorBrokenPipe);
}

}  // namespace

#include "frontend/console.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string Printf(const char* format, ...) VARENTA_PRINTF_FORMAT(1, 2);
std::string Printf(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

TEST(ConsoleFieldsTest, DecimalIsPrintfsWidthAndSign) {
  const int32_t values[] = {0, 7, -7, 999, 1000, -999, 12345, INT_MAX, INT_MIN, -1};
  for (int width : {0, 1, 4, 12}) {
    for (int32_t value : values) {
      ConsoleCapture console;
      ConsoleOutDecimal(value, width);
      EXPECT_EQ(console.out, Printf("%*d", width, value)) << value << " in " << width;
    }
  }
}

TEST(ConsoleFieldsTest, HexIsPrintfsPrecision) {
  const uint32_t values[] = {0, 1, 0xa, 0xabc, 0xffff, 0x10000, 0xdeadbeef, 0xffffffff};
  for (int digits : {0, 1, 2, 4, 10}) {
    for (uint32_t value : values) {
      ConsoleCapture console;
      ConsoleOutHex(value, digits);
      EXPECT_EQ(console.out, Printf("%.*x", digits, value)) << value << " at " << digits;
    }
  }
}

TEST(ConsoleFieldsTest, LeftIsPrintfsLeftJustifiedText) {
  for (const char* text : {"", "auto-connect", "manual-connect", "longer than fourteen"}) {
    for (int width : {0, 14, 100}) {
      ConsoleCapture console;
      ConsoleOutLeft(text, width);
      EXPECT_EQ(console.out, Printf("%-*s", width, text)) << text << " in " << width;
    }
  }
}

TEST(ConsoleFieldsTest, CharAndTextsGoOutAsGiven) {
  ConsoleCapture console;
  ConsoleOutChar('x');
  ConsoleOut("ab");
  ConsoleOut(std::string_view("cde", 2));
  ConsoleOut(std::string("f\0g", 3));
  EXPECT_EQ(console.out, std::string("xabcdf\0g", 8));
}

#if GTEST_HAS_DEATH_TEST
// Standard output is held back and written in blocks, and standard error is
// not: with both streams in one file, each error must still come after the
// output printed before it, and what is left at the end must come out when
// the program exits. Run in a child process, which may reopen its streams.
TEST(ConsoleOrderTest, BothStreamsInOneFileKeepTheirOrder) {
  const std::string path = testing::TempDir() + "varenta-console-order.txt";
  std::remove(path.c_str());
  const std::string big(200000, 'b');
  EXPECT_EXIT(
      {
        ConsoleFlush();
        if (!std::freopen(path.c_str(), "a", stdout) || !std::freopen(path.c_str(), "a", stderr))
          std::exit(2);
        ConsoleOut("out 1\n");
        ConsoleOutF("out %d\n", 2);
        ConsoleErr("err 1\n");
        ConsoleOut(big);  // more than is ever held back
        ConsoleOut("\n");
        for (int i = 0; i < 20000; ++i) ConsoleOut("0123456789");  // fills it many times
        ConsoleOutChar('\n');
        ConsoleErr(std::string("err 2\n"));
        ConsoleOut("left for the exit\n");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  std::string expected = "out 1\nout 2\nerr 1\n" + big + "\n";
  for (int i = 0; i < 20000; ++i) expected += "0123456789";
  expected += "\nerr 2\nleft for the exit\n";
#ifdef _WIN32
  // The streams are in text mode there, as a console is.
  std::string crlf;
  for (char c : expected) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  expected = crlf;
#endif
  std::ifstream file(path, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  std::remove(path.c_str());
}
#endif

}  // namespace

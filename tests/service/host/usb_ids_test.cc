// Names from the USB ID database: a small fixture for the format's corners,
// and the system's own file when it is installed.
#include "service/host/usb_ids.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace varentad {
namespace {

const std::string kFixture = VARENTA_SOURCE_DIR "/tests/service/fixtures/usb.ids";
const std::string kSystemFile = "/usr/share/misc/usb.ids";

TEST(UsbIds, NamesFromTheFixture) {
  UsbIds ids = UsbIds::Load(kFixture);
  const struct {
    uint16_t vid, pid;
    const char* name;
  } cases[] = {
      {0x046d, 0xc31c, "Logitech, Inc. Keyboard K120"},
      {0x046d, 0xc52b, "Logitech, Inc. Unifying Receiver"},  // upper-case hex in the file
      {0x0781, 0x5583, "SanDisk Corp. Ultra Fit"},
      {0x0781, 0x5591, "SanDisk Corp. Ultra Flair"},   // after a comment line
      {0x046d, 0x0001, "Logitech, Inc. Device 0001"},  // an interface line is no product
      {0x1234, 0x0001, "Vendor Without Products Device 0001"},
      {0xabcd, 0x0001, "Trailing Blanks Carriage Return"},  // trailing blanks and CR dropped
      {0xabcd, 0x0002, "Trailing Blanks Device 0002"},      // one space: not an id line
      {0xabcd, 0x1234, "Trailing Blanks Device 1234"},      // five digits: not 1234
      {0xabcd, 0xffff, "Trailing Blanks Device ffff"},      // a line of the class list
      {0x0008, 0x0006, "Device 0008:0006"},                 // class 08 is not vendor 0008
      {0xbeef, 0x00ab, "Device beef:00ab"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids.Name(c.vid, c.pid), c.name) << std::hex << c.vid << ":" << c.pid;
}

TEST(UsbIds, AMissingFileGivesNumbers) {
  UsbIds ids = UsbIds::Load("/nonexistent/usb.ids");
  EXPECT_EQ(ids.Name(0x046d, 0xc31c), "Device 046d:c31c");
}

TEST(UsbIds, ALongNameIsCutToFitOnACharacterBoundary) {
  char tmpl[] = "/tmp/varenta-usbids-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // "V" + space + 252 bytes, then a two-byte character across the limit.
  std::ofstream(tmpl) << "0001  V\n\t0002  " << std::string(252, 'p') << "\xc3\xa9\n";
  UsbIds ids = UsbIds::Load(tmpl);
  unlink(tmpl);
  EXPECT_EQ(ids.Name(1, 2), "V " + std::string(252, 'p'));
}

TEST(UsbIds, TheSystemDatabase) {
  if (access(kSystemFile.c_str(), R_OK) != 0) GTEST_SKIP() << kSystemFile << " is not installed";
  UsbIds ids = UsbIds::Load(kSystemFile);
  // Entries that have stood in the database for many years.
  EXPECT_EQ(ids.Name(0x1d6b, 0x0002), "Linux Foundation 2.0 root hub");
  EXPECT_EQ(ids.Name(0x046d, 0xc52b), "Logitech, Inc. Unifying Receiver");
  // The last vendor before the class list, with its product.
  EXPECT_EQ(ids.Name(0xffee, 0x0100), "FNK Tech Card Reader Controller RTS5101/RTS5111/RTS5116");
  EXPECT_EQ(ids.Name(0xfffe, 0x0001), "Device fffe:0001");
}

}  // namespace
}  // namespace varentad

// The test server's device file and the descriptors it answers with.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/usbip_server/descriptors.h"
#include "tests/usbip_server/device_file.h"

namespace {

using testserver::ParseDevices;

// The first block sets its keys, some lines indented and some values holding spaces; the second
// gives only a bus id, so what it shows is defaults.
TEST(UsbipTestDevices, ReadsEveryKey) {
  const auto devices = ParseDevices(
      "# comment\n"
      "device 2-4.1\n"
      "vid 0x0bda\n pid 0x8153\n bcd 0x3100\n class 0 0 0\n speed 5\n"
      "manufacturer Realtek Semiconductor\n product USB 10/100/1000 LAN\n serial 00E04C68\n"
      "interface 0xff 0xff 0\ninterface 2 6 0\n"
      "device 2-5\n");
  // An assert, since the lines below index both entries and must not run on a shorter list.
  ASSERT_EQ(devices.size(), 2u);
  const usbip::Device& d = devices[0].listed.device;
  EXPECT_EQ(d.busid, "2-4.1");
  EXPECT_EQ(d.idVendor, 0x0bda);
  EXPECT_EQ(d.idProduct, 0x8153);
  EXPECT_EQ(d.bcdDevice, 0x3100);
  EXPECT_EQ(d.speed, 5u);
  // No key sets this count: it matches the block's two interface lines.
  EXPECT_EQ(d.bNumInterfaces, 2);
  EXPECT_EQ(devices[0].manufacturer, "Realtek Semiconductor");
  EXPECT_EQ(devices[0].product, "USB 10/100/1000 LAN");
  EXPECT_EQ(devices[0].serial, "00E04C68");
  ASSERT_EQ(devices[0].listed.interfaces.size(), 2u);
  EXPECT_EQ(devices[0].listed.interfaces[1].bInterfaceClass, 2);
  EXPECT_EQ(devices[0].listed.interfaces[1].bInterfaceSubClass, 6);
  // Defaults for what a block leaves out; devnums differ.
  EXPECT_EQ(devices[1].listed.device.busid, "2-5");
  // A block without an interface line still reports one interface.
  EXPECT_EQ(devices[1].listed.device.bNumInterfaces, 1);
  EXPECT_NE(devices[1].listed.device.devnum, d.devnum);
}

TEST(UsbipTestDevices, TheDemonstrationFileReads) {
  const auto devices = testserver::ReadDeviceFile(std::string(VARENTA_SOURCE_DIR) +
                                                  "/tests/usbip_server/demo.devices");
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[2].listed.device.busid, "2-1");
  EXPECT_EQ(devices[2].listed.device.speed, 5u);
}

// The whole message is compared, so its wording and the line count, which starts at 1, are both
// fixed here. 0x10000 is one more than 16 bits hold, and "class 1 2" has two numbers where the
// first test gives three.
TEST(UsbipTestDevices, MalformedFilesNameTheLine) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"vid 1\n", "line 1: no device yet"},
      {"device 1-1\nvid 0x10000\n", "line 2: bad number \"0x10000\""},
      {"device 1-1\nspeed 7\n", "line 2: bad number \"7\""},
      {"device 1-1\nclass 1 2\n", "line 2: cannot read \"class\""},
      {"device 1-1\ncolour red\n", "line 2: cannot read \"colour\""},
      {"device 1/1\n", "line 1: bad bus id"},
  };
  for (const auto& c : cases) {
    try {
      // A return without a throw is recorded and the loop goes on to the next case; only
      // std::runtime_error is caught.
      ParseDevices(c.text);
      ADD_FAILURE() << c.text << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
}

TEST(UsbipTestDevices, DescriptorsFollowTheDevice) {
  testserver::TestDevice d = testserver::DefaultDevice("1-1", 0);
  d.listed.device.speed = usbip::kSpeedSuper;
  d.product = "Hub";
  const std::vector<uint8_t> device = testserver::DeviceDescriptor(d);
  ASSERT_EQ(device.size(), 18u);
  // The low byte comes first: 0x20 then 0x03 is 0x0320.
  EXPECT_EQ(device[2], 0x20);  // bcdUSB 3.2
  EXPECT_EQ(device[3], 0x03);
  // 2 to the 9th is 512.
  EXPECT_EQ(device[7], 9);   // 512-byte packets, as a power of two
  EXPECT_EQ(device[14], 0);  // no manufacturer string
  EXPECT_EQ(device[15], testserver::kProductIndex);
  // The first byte is the total length, 2 + 3 * 2 = 8, then type 3 and the text as little-endian
  // UTF-16.
  EXPECT_EQ(testserver::StringDescriptor("Hub"),
            (std::vector<uint8_t>{8, 3, 'H', 0, 'u', 0, 'b', 0}));
  // The setup packet is a GET_DESCRIPTOR (6) whose value bytes 1, 3 ask for string 1, in language
  // 0x0409 (bytes 9, 4), of up to 255 bytes.
  const testserver::ControlAnswer missing =
      testserver::AnswerControl(d, {0x80, 6, 1, 3, 9, 4, 255, 0});
  // On Linux -32 is -EPIPE, the status of a stalled request.
  EXPECT_EQ(missing.status, -32);  // manufacturer asked for, none given
}

}  // namespace

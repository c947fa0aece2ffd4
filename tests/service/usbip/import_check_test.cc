// The import reply's record against the listed one, field by field.
#include "service/usbip/import_check.h"

#include <gtest/gtest.h>

namespace varentad {
namespace {

// Class, subclass, protocol and configuration value keep their defaults, which the expected text
// below shows as zeros. A row of the table has to set something different from the values here, or
// it would change nothing.
RemoteDevice Stick() {
  RemoteDevice d;
  d.busid = "1-1";
  d.busnum = 1;
  d.devnum = 2;
  d.speed = 3;
  d.vid = 0x0781;
  d.pid = 0x5581;
  d.bcdDevice = 0x0100;
  d.numConfigurations = 1;
  d.numInterfaces = 1;
  d.interfaces = {{8, 6, 0x50}};
  return d;
}

// The first row alters nothing and must compare equal. Without it, a SameDevice that always
// returned false would still pass the rows that expect a difference.
TEST(SameDevice, EachComparedFieldCounts) {
  struct Case {
    const char* field;
    void (*change)(RemoteDevice&);
    bool same;
  } cases[] = {
      {"nothing", [](RemoteDevice&) {}, true},
      {"busnum", [](RemoteDevice& d) { d.busnum = 2; }, false},
      {"devnum", [](RemoteDevice& d) { d.devnum = 3; }, false},
      {"speed", [](RemoteDevice& d) { d.speed = 5; }, false},
      {"vendor", [](RemoteDevice& d) { d.vid = 0x1d6b; }, false},
      {"product", [](RemoteDevice& d) { d.pid = 0x0105; }, false},
      {"bcdDevice", [](RemoteDevice& d) { d.bcdDevice = 0x0101; }, false},
      {"class", [](RemoteDevice& d) { d.usbClass = 0xef; }, false},
      {"subclass", [](RemoteDevice& d) { d.usbSubclass = 2; }, false},
      {"protocol", [](RemoteDevice& d) { d.usbProtocol = 1; }, false},
      {"configuration", [](RemoteDevice& d) { d.configValue = 1; }, false},
      {"configurations", [](RemoteDevice& d) { d.numConfigurations = 2; }, false},
      {"interfaces", [](RemoteDevice& d) { d.numInterfaces = 2; }, false},
      // An import reply carries no interface triples, and no serial.
      {"interface triples", [](RemoteDevice& d) { d.interfaces.clear(); }, true},
      {"serial", [](RemoteDevice& d) { d.serial = "X"; }, true},
  };
  for (const Case& c : cases) {
    // A new record for each row, so that one row's change can't carry over and a failure points to
    // the single field named in the message.
    RemoteDevice imported = Stick();
    c.change(imported);
    EXPECT_EQ(SameDevice(Stick(), imported), c.same) << c.field;
  }
}

TEST(RecordText, NamesEveryComparedField) {
  // The hex fields keep their leading zeros, so vid 0x0781 reads 0781 and bcdDevice 0x0100 reads
  // 0100.
  EXPECT_EQ(RecordText(Stick()),
            "1-1 (bus 1 dev 2, speed 3, 0781:5581 bcd 0100, class 00/00/00, config 0 of 1, "
            "1 interface)");
}

}  // namespace
}  // namespace varentad

/*
 * Checks the text that DescribeUsbClass gives for a class, subclass and protocol triple. One table
 * of cases drives two tests, with and without an output string; the others sweep all 256 class
 * codes and read a triple from the middle of a record. The contract throughout is 1 with the text
 * appended, or 0 with the output untouched.
 */
#include "frontend/usb_class.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct ClassCase {
  uint8_t classCode;
  uint8_t subclass;
  uint8_t protocol;
  const char* description;  // nullptr: not described
};

// Rows with an unknown subclass pin the fallback to the general text of the class: 0x01 with
// subclass 4 is still "Audio Device", and 0x02 with 9 or 13 is "Communications Device". The
// protocol changes the text in some classes only: under 0x03 protocol 1 means a keyboard for
// subclass 0 and 1 alike, while under 0xE0 subclass 1 protocols 1 and 3 both give Bluetooth.
const ClassCase kCases[] = {
    {0x01, 0, 0, "Audio Device"},
    {0x01, 1, 0, "Audio Control Device"},
    {0x01, 2, 7, "Audio Streaming Device"},
    {0x01, 3, 0, "Audio MIDI Streaming Device"},
    {0x01, 4, 0, "Audio Device"},
    {0x02, 0, 0, "Communications Device"},
    {0x02, 1, 0, "Communications Direct Line Device"},
    {0x02, 2, 0, "Communications Modem Device"},
    {0x02, 3, 0, "Communications Telephone Device"},
    {0x02, 4, 0, "Communications Multi-Channel Device"},
    {0x02, 5, 0, "Communications CAPI Control Device"},
    {0x02, 6, 0, "Communications Ethernet Networking Device"},
    {0x02, 7, 0, "Communications ATM Networking Device"},
    {0x02, 8, 0, "Communications Wireless Handset Control Device"},
    {0x02, 9, 0, "Communications Device"},
    {0x02, 10, 0, "Communications Mobile Direct Line Device"},
    {0x02, 11, 0, "Communications OBEX Device"},
    {0x02, 12, 0, "Communications Ethernet Emulation Device"},
    {0x02, 13, 0, "Communications Device"},
    {0x03, 0, 0, "USB Human Interface Device"},
    {0x03, 0, 1, "USB Human Interface Device - Keyboard"},
    {0x03, 1, 1, "USB Human Interface Device - Keyboard"},
    {0x03, 1, 2, "USB Human Interface Device - Mouse"},
    {0x03, 2, 3, "USB Human Interface Device"},
    {0x06, 1, 1, "USB Imaging Device"},
    {0x07, 1, 2, "USB Printer"},
    {0x08, 6, 0x50, "USB Mass Storage Device"},
    {0x0A, 0, 0, "USB Data Device"},
    {0x0B, 0, 0, "USB Chip/SmartCard Device"},
    {0x0D, 0, 0, "USB Content Security Device"},
    {0x0E, 0, 0, "USB Video Device"},
    {0x0E, 1, 0, "USB Video Control Device"},
    {0x0E, 2, 0, "USB Video Streaming Device"},
    {0x0E, 3, 0, "USB Video Interface Collection Device"},
    {0xDC, 1, 1, "USB Diagnostic Device"},
    {0xE0, 0, 0, "USB Wireless Device"},
    {0xE0, 1, 0, "USB Wireless Radio Frequency Device"},
    {0xE0, 1, 1, "USB Wireless Radio Frequency Bluetooth Device"},
    {0xE0, 1, 3, "USB Wireless Radio Frequency Bluetooth Device"},
    {0xE0, 2, 1, "USB Wireless Wire Adapter Device"},
    {0xE0, 3, 1, "USB Wireless Device"},
    {0x00, 0, 0, nullptr},
    {0x04, 0, 0, nullptr},
    {0x05, 0, 0, nullptr},
    {0x09, 0, 0, nullptr},
    {0x0C, 0, 0, nullptr},
    {0x0F, 0, 0, nullptr},
    {0x10, 1, 0, nullptr},
    {0xDB, 0, 0, nullptr},
    {0xDD, 0, 0, nullptr},
    {0xDF, 0, 0, nullptr},
    {0xE1, 1, 1, nullptr},
    {0xEF, 2, 1, nullptr},
    {0xFE, 1, 1, nullptr},
    {0xFF, 0xFF, 0xFF, nullptr},
};

TEST(UsbClassTest, DescribesTheKnownClassesAndAppendsToTheOutput) {
  for (const ClassCase& c : kCases) {
    // The casts print numbers; a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << "class " << int(c.classCode) << " subclass "
                                    << int(c.subclass) << " protocol " << int(c.protocol));
    const uint8_t triple[3] = {c.classCode, c.subclass, c.protocol};
    // Starting with text in the string tells appending from overwriting, and shows that an unknown
    // class leaves it alone.
    std::string output = "name: ";
    int32_t described = DescribeUsbClass(triple, &output);
    if (c.description != nullptr) {
      EXPECT_EQ(described, 1);
      EXPECT_EQ(output, std::string("name: ") + c.description);
    } else {
      EXPECT_EQ(described, 0);
      EXPECT_EQ(output, "name: ");
    }
  }
}

TEST(UsbClassTest, WithoutAnOutputTheResultStillTellsWhetherTheClassIsKnown) {
  for (const ClassCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "class " << int(c.classCode));
    const uint8_t triple[3] = {c.classCode, c.subclass, c.protocol};
    // A null output is allowed, so a caller can ask whether a class is known without building any
    // text.
    EXPECT_EQ(DescribeUsbClass(triple, nullptr), c.description != nullptr ? 1 : 0);
  }
}

TEST(UsbClassTest, EveryUnlistedClassCodeGivesNothing) {
  // These are the class codes that have a description in kCases; a newly described class must be
  // added in both places.
  const uint8_t described[] = {0x01, 0x02, 0x03, 0x06, 0x07, 0x08,
                               0x0A, 0x0B, 0x0D, 0x0E, 0xDC, 0xE0};
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int code = 0; code <= 0xFF; ++code) {
    bool listed = false;
    for (uint8_t d : described) listed = listed || d == code;
    SCOPED_TRACE(code);
    // Subclass 1 and protocol 1 serve for every code, since a described class gives some text
    // whatever its subclass.
    const uint8_t triple[3] = {static_cast<uint8_t>(code), 1, 1};
    std::string output;
    EXPECT_EQ(DescribeUsbClass(triple, &output), listed ? 1 : 0);
    EXPECT_EQ(output.empty(), !listed);
  }
}

TEST(UsbClassTest, TheTripleIsReadFromConsecutiveBytes) {
  // The listing hands over the address of the class byte of a device record.
  const uint8_t record[] = {0xAA, 0xE0, 0x01, 0x01, 0xBB};
  std::string output;
  // Only a pointer is passed, with no length, so the caller must provide three readable bytes.
  // Here they are 0xE0, 0x01, 0x01; starting one byte early would take 0xAA as the class, which
  // has no description.
  EXPECT_EQ(DescribeUsbClass(record + 1, &output), 1);
  EXPECT_EQ(output, "USB Wireless Radio Frequency Bluetooth Device");
}

}  // namespace

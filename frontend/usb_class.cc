/*
 * Builds a description from constant tables: the class code selects a row, the subclass or
 * protocol code may select one middle word, and the row's first and last texts enclose it. The
 * texts are joined as they stand, so the spaces between words are part of the table entries. An
 * unknown class yields nothing, while an unknown subclass or protocol merely drops the middle
 * word.
 */
#include "frontend/usb_class.h"

#include <cstddef>

namespace {

// Tells which code of the triple a part is compared with.
enum class Field { kSubclass, kProtocol };

// One optional word between a class's first and last text.
struct ClassPart {
  Field field;
  uint8_t value;
  const char* text;
  // Added after `text` when the protocol code is not 0 (wireless radio
  // controllers: protocol 1 and up are the Bluetooth kinds).
  const char* withProtocol;
};

// A row that takes parts and ends in "Device" needs a trailing space in `first`. Rows without
// parts hold a null `parts` and a count of 0, which keeps FindPart from touching the pointer.
struct ClassRow {
  uint8_t classCode;
  const char* first;
  const ClassPart* parts;
  size_t partCount;
  const char* last;
};

const ClassPart kAudioParts[] = {
    {Field::kSubclass, 1, "Control ", nullptr},
    {Field::kSubclass, 2, "Streaming ", nullptr},
    {Field::kSubclass, 3, "MIDI Streaming ", nullptr},
};

const ClassPart kCommunicationsParts[] = {
    {Field::kSubclass, 1, "Direct Line ", nullptr},
    {Field::kSubclass, 2, "Modem ", nullptr},
    {Field::kSubclass, 3, "Telephone ", nullptr},
    {Field::kSubclass, 4, "Multi-Channel ", nullptr},
    {Field::kSubclass, 5, "CAPI Control ", nullptr},
    {Field::kSubclass, 6, "Ethernet Networking ", nullptr},
    {Field::kSubclass, 7, "ATM Networking ", nullptr},
    {Field::kSubclass, 8, "Wireless Handset Control ", nullptr},
    {Field::kSubclass, 10, "Mobile Direct Line ", nullptr},
    {Field::kSubclass, 11, "OBEX ", nullptr},
    {Field::kSubclass, 12, "Ethernet Emulation ", nullptr},
};

// Matched by protocol, whatever the subclass. These texts start with a space because the row's
// first text is already complete and its last is empty: 3, 1, 2 gives "USB Human Interface Device
// - Mouse".
const ClassPart kHumanInterfaceParts[] = {
    {Field::kProtocol, 1, " - Keyboard", nullptr},
    {Field::kProtocol, 2, " - Mouse", nullptr},
};

const ClassPart kVideoParts[] = {
    {Field::kSubclass, 1, "Control ", nullptr},
    {Field::kSubclass, 2, "Streaming ", nullptr},
    {Field::kSubclass, 3, "Interface Collection ", nullptr},
};

const ClassPart kWirelessParts[] = {
    {Field::kSubclass, 1, "Radio Frequency ", "Bluetooth "},
    {Field::kSubclass, 2, "Wire Adapter ", nullptr},
};

// Takes the length from the array type, so adding a part needs no change in kClasses.
template <size_t N>
constexpr size_t Count(const ClassPart (&)[N]) {
  return N;
}

const ClassRow kClasses[] = {
    {0x01, "Audio ", kAudioParts, Count(kAudioParts), "Device"},
    {0x02, "Communications ", kCommunicationsParts, Count(kCommunicationsParts), "Device"},
    {0x03, "USB Human Interface Device", kHumanInterfaceParts, Count(kHumanInterfaceParts), ""},
    {0x06, "USB Imaging Device", nullptr, 0, ""},
    {0x07, "USB Printer", nullptr, 0, ""},
    {0x08, "USB Mass Storage Device", nullptr, 0, ""},
    {0x0A, "USB Data Device", nullptr, 0, ""},
    {0x0B, "USB Chip/SmartCard Device", nullptr, 0, ""},
    {0x0D, "USB Content Security Device", nullptr, 0, ""},
    {0x0E, "USB Video ", kVideoParts, Count(kVideoParts), "Device"},
    {0xDC, "USB Diagnostic Device", nullptr, 0, ""},
    {0xE0, "USB Wireless ", kWirelessParts, Count(kWirelessParts), "Device"},
};

const ClassRow* FindClass(uint8_t classCode) {
  for (const ClassRow& row : kClasses) {
    if (row.classCode == classCode) return &row;
  }
  return nullptr;
}

const ClassPart* FindPart(const ClassRow& row, uint8_t subclass, uint8_t protocol) {
  for (size_t i = 0; i < row.partCount; ++i) {
    const ClassPart& part = row.parts[i];
    // The first match wins, so a value should appear once per field within a row.
    uint8_t value = part.field == Field::kSubclass ? subclass : protocol;
    if (value == part.value) return &part;
  }
  return nullptr;
}

}  // namespace

int32_t DescribeUsbClass(const uint8_t triple[3], std::string* output) {
  if (triple == nullptr) return 0;
  const ClassRow* row = FindClass(triple[0]);
  if (row == nullptr) return 0;
  std::string description = row->first;
  // For 2, 2, 0 this gives "Communications Modem Device"; subclass 9 has no part and gives
  // "Communications Device". For 0xE0, 1, 1 both texts are added: "USB Wireless Radio Frequency
  // Bluetooth Device". With protocol 0, "Bluetooth " is left out.
  if (const ClassPart* part = FindPart(*row, triple[1], triple[2])) {
    description += part->text;
    if (part->withProtocol != nullptr && triple[2] != 0) description += part->withProtocol;
  }
  description += row->last;
  // Appends, so text already in `output` stays in front. A null `output` still returns 1, which
  // lets a caller just ask whether the class is known.
  if (output != nullptr) output->append(description);
  return 1;
}

/*
 * Chooses one line of text for an error code and an action code and fills in its numbers.
 * DetailLine has FindRow walk an ordered table for the pair, with a general line as the fallback,
 * and Fill then writes the row's values into the text in hexadecimal. The tables are constant and
 * no state is kept between calls, so the same three arguments give the same line each time.
 */
#include "frontend/detail_lines.h"

#include <cstddef>

#include "link/varenta_api.h"
#include "platform/platform.h"

namespace {

// The action codes start at 0, so -1 can't be mistaken for a real action.
constexpr int32_t kAnyAction = -1;

// What goes into the line's "%x" fields, in order.
enum class Fields { kNone, kCodeAndLocation, kLocation };

// Nothing checks `fields` against `text`: a "%x" without a value is printed as it stands, and a
// value without a "%x" is dropped.
struct DetailRow {
  uint32_t code;
  // The table writes these as plain numbers of ActionCode, such as 6 for connect and 10 for adding
  // an exclusion, so renumbering that enum means changing the rows too.
  int32_t action;  // kAnyAction matches every action
  Fields fields;
  const char* text;  // nullptr: the pair has no detail line
};

// Searched top to bottom; the first row that matches wins, so a row for one
// action comes before the row of the same code for any action.
const DetailRow kDetailRows[] = {
    {plat::kErrorFileNotFound, 6, Fields::kNone,
     "Selected server is not found. Please try again.\n"},
    {plat::kErrorFileNotFound, 8, Fields::kNone,
     "Selected server is not found. Please try again.\n"},
    {plat::kErrorFileNotFound, kAnyAction, Fields::kCodeAndLocation,
     "Selected device is not found. Please try again. Error: 0x%x at 0x%x\n"},
    {plat::kErrorTooManyOpenFiles, 4, Fields::kNone, "Sharing denied by Device Policy\n"},
    {plat::kErrorTooManyOpenFiles, 6, Fields::kNone, "Connecting denied by Device Policy\n"},
    {plat::kErrorTooManyOpenFiles, kAnyAction, Fields::kNone, nullptr},
    {plat::kErrorAccessDenied, kAnyAction, Fields::kNone,
     "This function is disabled by administrator\n"},
    {plat::kErrorDevNotExist, 11, Fields::kNone, "Selected device is not in exclusion list\n"},
    {plat::kErrorInvalidParameter, kAnyAction, Fields::kNone, "Invalid parameters\n"},
    {plat::kErrorAlreadyExists, 10, Fields::kNone,
     "Selected device is already in exclusion list\n"},
    {plat::kErrorTimeout, kAnyAction, Fields::kLocation,
     "Synchronization error 0x%x. Please try again.\n"},
    {plat::kErrorDeviceNotAvailable, 6, Fields::kNone,
     "Device is not currently available for connection.\n"},
    {plat::kErrorInvalidState, 4, Fields::kNone,
     "Selected device can not be shared because it is in the exclusion list or already shared\n"},
    {plat::kErrorInvalidState, 5, Fields::kNone,
     "Selected device can not be unshared because it is not shared\n"},
    {plat::kErrorInvalidState, 6, Fields::kNone, "Selected device is already connected\n"},
    {plat::kErrorInvalidState, 8, Fields::kNone, "Selected device is not currently connected\n"},
    {plat::kErrorInvalidState, 10, Fields::kNone, "Selected device is already in exclusion list\n"},
    {plat::kErrorInvalidState, 11, Fields::kNone, "Selected device is not in exclusion list\n"},
    {kCodeBindFailed, kAnyAction, Fields::kNone, "Can not bind usb device. Please try again.\n"},
    {kCodeUnbindFailed, kAnyAction, Fields::kNone,
     "Can not unbind usb device. Please try again.\n"},
    {kCodeIpcFailed, kAnyAction, Fields::kNone,
     "Interprocess communication error. Please try again.\n"},
    {kCodeSpeedUnknown, kAnyAction, Fields::kNone,
     "Device operating speed is not determined, can not connect such devices.\n"},
};

// Kept outside the table because its code 0 is never compared; FindRow hands it out when no row
// matches.
const DetailRow kOtherwise = {0, kAnyAction, Fields::kCodeAndLocation,
                              "Operation is not completed. Error: 0x%x at 0x%x\n"};

// kErrorFileNotFound with action 6 stops at the first row, while with action 4 it passes both
// server rows and takes the device row. The reference stays valid because the rows are static.
const DetailRow& FindRow(uint32_t code, int32_t action) {
  for (const DetailRow& row : kDetailRows) {
    if (row.code == code && (row.action == kAnyAction || row.action == action)) return row;
  }
  return kOtherwise;
}

std::string Hex(uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string digits;
  // The test comes last so that 0 still yields "0". Digits emerge lowest first, hence the
  // insertion at the front: 0x1f gives "f", then "1f".
  do {
    digits.insert(digits.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return digits;
}

// Puts the values into the "%x" fields in turn. The table's texts are ours,
// but they are still not handed to printf: only "%x" means anything here.
std::string Fill(const char* text, const uint32_t* values, size_t count) {
  std::string line;
  size_t used = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // Looking at p[1] stays within the text, since p[0] is not the terminator here.
    if (p[0] == '%' && p[1] == 'x' && used < count) {
      line += Hex(values[used++]);
      // Moves onto the "x"; the loop's own step then passes it.
      ++p;
    } else {
      line += *p;
    }
  }
  return line;
}

}  // namespace

std::string DetailLine(uint32_t code, int32_t action, uint32_t location) {
  const DetailRow& row = FindRow(code, action);
  // Has to come before the final return, which would otherwise build a string from a null pointer.
  if (row.text == nullptr) return std::string();
  // The order matters: texts with two fields name the code first and the location second.
  const uint32_t codeAndLocation[] = {code, location};
  switch (row.fields) {
    case Fields::kCodeAndLocation: return Fill(row.text, codeAndLocation, 2);
    case Fields::kLocation: return Fill(row.text, &location, 1);
    case Fields::kNone: break;
  }
  return row.text;
}

// Vendor and product names from the USB ID database (usb.ids).
#ifndef VARENTA_SERVICE_HOST_USB_IDS_H
#define VARENTA_SERVICE_HOST_USB_IDS_H

#include <cstdint>
#include <string>
#include <unordered_map>

namespace varentad {

class UsbIds {
 public:
  // Reads the file's vendor list (up to the first other list, the classes);
  // a missing or unreadable file gives an empty database.
  static UsbIds Load(const std::string& path);

  // "Vendor Product" when both are known, "Vendor Device pppp" when only
  // the vendor is, otherwise "Device vvvv:pppp" (lower-case hex). At most
  // 255 bytes, cut on a character boundary, so it fits a record's field.
  std::string Name(uint16_t vid, uint16_t pid) const;

 private:
  std::unordered_map<uint16_t, std::string> vendors_;
  std::unordered_map<uint32_t, std::string> products_;  // (vid << 16) | pid
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_USB_IDS_H

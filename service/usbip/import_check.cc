/*
 * Compares an import's record with the listed one field by field, and formats those same fields as
 * one log line, so that two records that differ can be told apart by printing both.
 */
#include "service/usbip/import_check.h"

#include <cstdio>

namespace varentad {

bool SameDevice(const RemoteDevice& a, const RemoteDevice& b) {
  return a.busnum == b.busnum && a.devnum == b.devnum && a.speed == b.speed && a.vid == b.vid &&
         a.pid == b.pid && a.bcdDevice == b.bcdDevice && a.usbClass == b.usbClass &&
         a.usbSubclass == b.usbSubclass && a.usbProtocol == b.usbProtocol &&
         a.configValue == b.configValue && a.numConfigurations == b.numConfigurations &&
         a.numInterfaces == b.numInterfaces;
}

std::string RecordText(const RemoteDevice& d) {
  // snprintf cuts the text to this buffer rather than overrun it; busid is joined afterwards as a
  // std::string, so its length does not count here.
  char text[192];
  std::snprintf(text, sizeof text,
                " (bus %u dev %u, speed %u, %04x:%04x bcd %04x, class %02x/%02x/%02x, config %u of "
                "%u, %u interface%s)",
                d.busnum, d.devnum, d.speed, d.vid, d.pid, d.bcdDevice, d.usbClass, d.usbSubclass,
                d.usbProtocol, d.configValue, d.numConfigurations, d.numInterfaces,
                d.numInterfaces == 1 ? "" : "s");
  return d.busid + text;
}

}  // namespace varentad

// Short English descriptions of USB device classes, shown in the device
// listing behind the device's name.
#ifndef VARENTA_FRONTEND_USB_CLASS_H
#define VARENTA_FRONTEND_USB_CLASS_H

#include <cstdint>
#include <string>

// `triple` is the class, subclass and protocol code, in that order. Returns
// 1 and appends the description to `output` (when there is one) for a class
// that has a description; returns 0 and leaves `output` as it was for any
// other class.
int32_t DescribeUsbClass(const uint8_t triple[3], std::string* output);

#endif  // VARENTA_FRONTEND_USB_CLASS_H

// Contract of libprnusb.so, which reaches a USB printer through its print
// queue name. Wide texts are UTF-16. The program binds these by name.
#pragma once

#include <cstdint>
#include <prnnet/prnnet.h> // PRINTER_STATUS, shared with the network library

typedef intptr_t PRNUSB_HANDLE; // 0: no connection

// Marks the library's exports; everything else in it stays hidden.
#define PRNUSB_API __attribute__((visibility("default")))

extern "C" {
// A nonzero handle, or 0.
typedef PRNUSB_HANDLE (*PFN_USBConnectByPrinterName)(const char16_t* printerName);
// Nonzero: the status record is filled.
typedef int (*PFN_USBReadStatus)(const char16_t* printerName, PRINTER_STATUS* status);
// The number of bytes written; anything but `length` is a failure.
typedef int (*PFN_USBWrite)(PRNUSB_HANDLE handle, const unsigned char* data, int length);
typedef int (*PFN_USBDisconnect)(PRNUSB_HANDLE handle);
// Nonzero: the buffer (260 characters) holds the port's symbolic device name.
typedef int (*PFN_USBGetSymbolicNameByPortEx)(const char16_t* portName, int reserved1, int reserved2,
                                              char16_t* buffer, int size);

// The exports, matching the types above. A printer name is a print queue; its
// device URI (usb://MAKE/MODEL?serial=...) names the printer. A port name is
// such a URI; its symbolic name is the device path /dev/bus/usb/BBB/DDD.
// USBWrite returns -1 for an unknown handle; USBDisconnect 1 when a
// connection was closed, else 0.
PRNUSB_API PRNUSB_HANDLE USBConnectByPrinterName(const char16_t* printerName);
PRNUSB_API int USBReadStatus(const char16_t* printerName, PRINTER_STATUS* status);
PRNUSB_API int USBWrite(PRNUSB_HANDLE handle, const unsigned char* data, int length);
PRNUSB_API int USBDisconnect(PRNUSB_HANDLE handle);
PRNUSB_API int USBGetSymbolicNameByPortEx(const char16_t* portName, int reserved1, int reserved2,
                                          char16_t* buffer, int size);
}
// Same name, arguments and record as the network library's function, with C++
// linkage, so it is bound by its mangled name.
typedef int (*PFN_DecodeStatusFromDeviceID)(const char* deviceId, PRINTER_STATUS* status);
// 1 when the "STS:" value decodes to exactly the 108-byte record; else 0.
PRNUSB_API int DecodeStatusFromDeviceID(const char* deviceId, PRINTER_STATUS* status);

// Contract of libprnusb.so, which reaches a USB printer through its print
// queue name. Wide texts are UTF-16. The program binds these by name.
#pragma once

#include <cstdint>
#include <prnnet/prnnet.h> // PRINTER_STATUS, shared with the network library

typedef intptr_t PRNUSB_HANDLE; // 0: no connection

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
}
// Same name, arguments and record as the network library's function, with C++
// linkage, so it is bound by its mangled name.
typedef int (*PFN_DecodeStatusFromDeviceID)(const char* deviceId, PRINTER_STATUS* status);

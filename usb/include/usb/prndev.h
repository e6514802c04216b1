// Contract of libprndev.so, the direct channel to a USB printer of the family.
// The program binds these functions by name at start-up; a printer is named by
// its 16-bit deviceNumber (bus number * 256 + device address).
#pragma once

// Marks the library's exports; everything else in it stays hidden.
#define PRNDEV_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Called once per attached printer that matches; deviceId is the printer's
// IEEE 1284 device ID (valid during the call only).
typedef int (*DU_ENUM_CALLBACK)(const char* deviceId, unsigned short deviceNumber);

typedef int (*PFN_DUEnumPrinter)(unsigned short vid, unsigned short pid, DU_ENUM_CALLBACK callback);
// modelNames: multi-string (each name followed by a zero byte, closed by one more).
typedef int (*PFN_DUEnumPrinterEx)(unsigned short vid, unsigned short pid, const char* modelNames,
                                   DU_ENUM_CALLBACK callback);
// Nonzero: the 512-byte buffer holds the current device ID.
typedef int (*PFN_DUGetDeviceID)(char* buffer512, unsigned short deviceNumber);
// The 260-byte buffer receives the device path; result not used.
typedef int (*PFN_DUGetDevicePath)(char* buffer260, unsigned short deviceNumber);
// 0: the channel is open.
typedef int (*PFN_DUOpenConnection)(unsigned short deviceNumber);
// 0: all bytes written.
typedef int (*PFN_DUWriteData)(const unsigned char* data, int length, int reserved,
                               unsigned short deviceNumber);
// 0: the reply was read into the buffer.
typedef int (*PFN_DUReadData)(unsigned char* buffer, int length, int timeoutMs, unsigned short deviceNumber);
typedef int (*PFN_DUCloseConnection)(unsigned short deviceNumber);

// The exports, matching the types above. Results as above; DUEnumPrinter and
// DUEnumPrinterEx return the number of printers reported, DUCloseConnection 0
// when a channel was closed. A device number with nothing attached fails.
PRNDEV_API int DUEnumPrinter(unsigned short vid, unsigned short pid, DU_ENUM_CALLBACK callback);
PRNDEV_API int DUEnumPrinterEx(unsigned short vid, unsigned short pid, const char* modelNames,
                               DU_ENUM_CALLBACK callback);
PRNDEV_API int DUGetDeviceID(char* buffer512, unsigned short deviceNumber);
PRNDEV_API int DUGetDevicePath(char* buffer260, unsigned short deviceNumber);
PRNDEV_API int DUOpenConnection(unsigned short deviceNumber);
PRNDEV_API int DUWriteData(const unsigned char* data, int length, int reserved, unsigned short deviceNumber);
PRNDEV_API int DUReadData(unsigned char* buffer, int length, int timeoutMs, unsigned short deviceNumber);
PRNDEV_API int DUCloseConnection(unsigned short deviceNumber);

#ifdef __cplusplus
}
#endif

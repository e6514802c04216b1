// Contract of libprndev.so, the direct channel to a USB printer of the family.
// The program binds these functions by name at start-up; a printer is named by
// its 16-bit deviceNumber (bus number * 256 + device address).
#pragma once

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

#ifdef __cplusplus
}
#endif

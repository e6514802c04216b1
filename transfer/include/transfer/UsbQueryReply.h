// The two direct-channel queries of a USB printer: their commands and the
// readers of their replies, apart from the channel so they can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned char kDeviceInfoCommand[10] = { 0x1B, 0x4D, 0x53, 0x55, 0x01, 0x01, 0, 0, 0, 0 };
inline constexpr unsigned char kPrinterNameCommand[10] = { 0x1B, 0x4D, 0x53, 0x55, 0xE0, 0x0B, 0, 0, 0, 0 };
inline constexpr std::size_t kDeviceInfoReplySize = 428;
inline constexpr std::size_t kPrinterNameReplySize = 44;

// Reads a device-information reply of `size` bytes. True when its status byte is
// 0, the serial number is shorter than `serialSize`, the firmware version is
// shorter than `firmwareSize` and holds only printable characters or white
// space; then the three texts (at most 31 characters, and what each output
// holds) are copied out. The outputs are not touched when it is false.
bool ParseDeviceInfoReply(const unsigned char* reply, std::size_t size, char* serial, std::size_t serialSize,
                          char* firmware, std::size_t firmwareSize, char* variant, std::size_t variantSize);

// Reads a printer-name reply of `size` bytes: status 0 and a name shorter than
// `nameSize`; then copies it out (at most 31 characters).
bool ParsePrinterNameReply(const unsigned char* reply, std::size_t size, char* name, std::size_t nameSize);

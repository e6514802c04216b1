// Reading a printer's IEEE 1284 device-ID text: the value of a key, and the
// status record that the "STS:" key carries in base64. Shared by the network
// library and the USB libraries, so both read a device ID the same way.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

struct PRINTER_STATUS;

namespace prnnet {

// The value of a key ("MFG:", "MDL:") at its first occurrence, up to the next
// ';' or the end; nothing when the key is missing.
std::optional<std::string_view> keyValue(std::string_view text, std::string_view key);

// The same value cut to fit `outSize` bytes with its NUL. False, with an
// empty output, when the key is missing.
bool extractKey(std::string_view text, std::string_view key, char* out, std::size_t outSize);

// Decodes the "STS:" value of a NUL-terminated device ID into the record.
// False, with the record untouched, when there is no "STS:" or its value does
// not decode to exactly the record's 108 bytes; also for null arguments.
bool decodeStatus(const char* text, PRINTER_STATUS* status);

} // namespace prnnet

// Pure text work on what a USB printer says about itself: the reply to
// GET_DEVICE_ID and the keys of the device ID that name the printer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace usbcore {

// The class request of the printer class that reads the IEEE 1284 device ID.
constexpr uint8_t kGetDeviceIdRequest = 0;
// How much the request asks for; the reply says how much it holds.
constexpr uint16_t kDeviceIdRequestSize = 1024;

// The device-ID text of a GET_DEVICE_ID reply: a 2-byte length (big-endian,
// counting itself) and the text. A length that does not fit the bytes that
// arrived is read little-endian, as some printers send it, and is otherwise
// cut to what arrived; the text also ends at a NUL. Nothing when the reply
// is shorter than its length field.
std::optional<std::string> parseDeviceIdReply(std::span<const uint8_t> reply);

// The model: "MDL:", else "MODEL:".
std::optional<std::string_view> deviceIdModel(std::string_view deviceId);
// The manufacturer: "MFG:", else "MANUFACTURER:".
std::optional<std::string_view> deviceIdMaker(std::string_view deviceId);
// The serial number: "SN:", else "SERN:".
std::optional<std::string_view> deviceIdSerial(std::string_view deviceId);

// True when `model` is one of the names of a multi-string (each name ended by
// a NUL, the list by one more), or when the list is null or empty.
bool modelListed(const char* multiString, std::string_view model);

} // namespace usbcore

// The two queries a program sends on a printer's direct channel, and the
// sizes of their replies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace prnusbsim {

constexpr std::size_t kQuerySize = 10;
// Device information: status at 1, serial number at 44, firmware version at
// 204, variant code at 268 (texts ended by a NUL).
constexpr uint8_t kInfoQuery[kQuerySize] = { 0x1B, 0x4D, 0x53, 0x55, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00 };
constexpr std::size_t kInfoReplySize = 428;
// Device name: status at 1, name at 12.
constexpr uint8_t kNameQuery[kQuerySize] = { 0x1B, 0x4D, 0x53, 0x55, 0xE0, 0x0B, 0x00, 0x00, 0x00, 0x00 };
constexpr std::size_t kNameReplySize = 44;

} // namespace prnusbsim

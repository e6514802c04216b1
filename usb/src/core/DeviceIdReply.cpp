/*
 * Turns the raw answer of a printer's device ID request into text and picks the naming keys out of
 * it. The length prefix is repaired where possible before the text is cut out. The key lookups
 * return views into the caller's string, so that string must outlive them.
 */
#include "DeviceIdReply.h"

#include "DeviceIdText.h"

#include <cstring>

namespace usbcore {

std::optional<std::string> parseDeviceIdReply(std::span<const uint8_t> reply)
{
    if (reply.size() < 2)
        return std::nullopt;
    std::size_t length = (std::size_t { reply[0] } << 8) | reply[1];
    // Example: a 42-byte reply starting 2A 00 reads big-endian as 10752, which cannot fit, so the
    // swapped value 42 is taken.
    if (length > reply.size() || length < 2) {
        const std::size_t swapped = (std::size_t { reply[1] } << 8) | reply[0];
        if (swapped >= 2 && swapped <= reply.size())
            length = swapped;
    }
    // Reached when both readings fail and the big-endian one is 0 or 1; going on would make length
    // - 2 wrap around.
    if (length < 2)
        return std::nullopt;
    length = std::min(length, reply.size());
    const auto text = reply.subspan(2, length - 2);
    std::string out(reinterpret_cast<const char*>(text.data()), text.size());
    if (const auto nul = out.find('\0'); nul != std::string::npos)
        out.resize(nul);
    return out;
}

namespace {

std::optional<std::string_view> firstKey(std::string_view deviceId, std::string_view a, std::string_view b)
{
    if (auto v = prnnet::keyValue(deviceId, a))
        return v;
    return prnnet::keyValue(deviceId, b);
}

} // namespace

std::optional<std::string_view> deviceIdModel(std::string_view deviceId)
{
    return firstKey(deviceId, "MDL:", "MODEL:");
}

std::optional<std::string_view> deviceIdMaker(std::string_view deviceId)
{
    return firstKey(deviceId, "MFG:", "MANUFACTURER:");
}

std::optional<std::string_view> deviceIdSerial(std::string_view deviceId)
{
    return firstKey(deviceId, "SN:", "SERN:");
}

bool modelListed(const char* multiString, std::string_view model)
{
    if (!multiString || !*multiString)
        return true;
    // The caller's list is at most 16 names of 63 characters; stop well beyond
    // that should a list lack its closing NUL.
    constexpr std::size_t kMaxListBytes = std::size_t { 64 } * 1024;
    std::size_t used = 0;
    for (const char* name = multiString; *name && used < kMaxListBytes;) {
        const std::size_t n = strnlen(name, kMaxListBytes - used);
        if (std::string_view(name, n) == model)
            return true;
        // The extra 1 steps over the name's NUL; a second NUL there ends the loop.
        used += n + 1;
        name += n + 1;
    }
    return false;
}

} // namespace usbcore

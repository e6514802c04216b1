#include "DeviceUri.h"

#include <algorithm>
#include <cctype>
#include <platform/TextScan.h>

namespace usbcore {

namespace {

// A '%' not followed by two hexadecimal digits stays as it is.
std::string percentDecode(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound keeps both digits inside the text, so a trailing "%4" is copied unchanged;
        // "A%20B" becomes "A B".
        if (s[i] == '%' && i + 2 < s.size() && textscan::hexDigit(s[i + 1]) >= 0
            && textscan::hexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(textscan::hexDigit(s[i + 1]) * 16 + textscan::hexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool sameText(std::string_view a, std::string_view b)
{
    // The casts matter because std::tolower is undefined for negative char values, which bytes
    // above 127 can be.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x))
                   == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::optional<UsbDeviceUri> parseUsbDeviceUri(std::string_view uri)
{
    constexpr std::string_view kScheme = "usb://";
    if (uri.size() < kScheme.size() || !sameText(uri.substr(0, kScheme.size()), kScheme))
        return std::nullopt;
    std::string_view rest = uri.substr(kScheme.size());
    std::string_view query;
    // The query goes first, so a slash inside it cannot be mistaken for the one between make and
    // model.
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    UsbDeviceUri out;
    const auto slash = rest.find('/');
    // Without a slash, substr takes the whole rest as the make and the model stays empty.
    out.make = percentDecode(rest.substr(0, slash));
    if (slash != std::string_view::npos)
        out.model = percentDecode(rest.substr(slash + 1));
    // Takes one name=value pair per pass; other names are skipped, and if serial occurs twice the
    // last one wins.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view {} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && sameText(pair.substr(0, eq), "serial"))
            out.serial = percentDecode(pair.substr(eq + 1));
    }
    if (out.make.empty())
        return std::nullopt;
    return out;
}

bool uriNames(const UsbDeviceUri& uri, std::string_view make, std::string_view model, std::string_view serial)
{
    // A serial number decides alone and is compared exactly, case included; a device that reports
    // none does not fall back to make and model.
    if (!uri.serial.empty())
        return uri.serial == serial;
    if (!sameText(uri.make, make))
        return false;
    // The print system names the model without the make in front of it.
    if (model.size() > make.size() && sameText(model.substr(0, make.size()), make)
        && model[make.size()] == ' ')
        return sameText(uri.model, model) || sameText(uri.model, model.substr(make.size() + 1));
    return sameText(uri.model, model);
}

} // namespace usbcore

// What the usbfs side of a simulated USB printer asks of the printer behind
// it: the answers of the printer class, and what becomes of the bytes on its
// channel. The usbfs side calls these with its own lock held; a printer never
// calls back into the usbfs side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace prnusbsim {

class PrinterFunction
{
public:
    // How a write to the bulk OUT endpoint ended.
    enum class WriteEnd {
        Done,
        Stalled, // the endpoint stalls, as a printer whose input failed
        Gone, // the printer left the bus in the middle of it
    };
    struct Written
    {
        std::size_t accepted = 0;
        WriteEnd end = WriteEnd::Done;
    };

    PrinterFunction() = default;
    virtual ~PrinterFunction() = default;
    PrinterFunction(const PrinterFunction&) = delete;
    PrinterFunction& operator=(const PrinterFunction&) = delete;

    // The IEEE 1284 device ID, without its length prefix.
    virtual std::string deviceId() = 0;
    // The byte GET_PORT_STATUS answers.
    virtual uint8_t portStatus() = 0;
    // True when the printer turns every claim of its interface away.
    virtual bool refusesClaim() = 0;

    // The channel opens with the claim of the printer interface (`peer`
    // names the device) and closes with its release; `how` says why it
    // closed, empty for a release.
    virtual void openChannel(const std::string& peer) = 0;
    virtual void closeChannel(const std::string& how) = 0;
    // Bytes written to the bulk OUT endpoint of the open channel.
    virtual Written write(std::span<const uint8_t> data) = 0;
    // Reply bytes waiting for the bulk IN endpoint; takes as many as fit.
    virtual bool hasReply() = 0;
    virtual std::size_t takeReply(std::span<uint8_t> into) = 0;

    // The device left the bus (an open channel closes) or came back.
    virtual void unplugged() = 0;
    virtual void pluggedIn() = 0;
};

} // namespace prnusbsim

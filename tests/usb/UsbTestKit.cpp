/*
 * Builds what the USB tests run against: printer settings with quick updates, a simulator that
 * records into a temporary folder, and firmware images whose header matches their body.
 */
#include "UsbTestKit.h"

#include "prnsim/Digest.h"
#include "prnsim/ImageHeader.h"

namespace usbtest {

prnusbsim::UsbPrinterSettings printer(const std::string& name, const std::string& model)
{
    prnusbsim::UsbPrinterSettings p;
    p.printer.name = name;
    p.printer.model = model;
    p.printer.updateTimeMs = 200;
    return p;
}

SimulatedPrinters::SimulatedPrinters(std::vector<prnusbsim::UsbPrinterSettings> printers)
{
    // Has to come first, as the simulator is built from the finished list.
    prnusbsim::finishUsbPrinters(printers);
    m_sim = std::make_unique<prnusbsim::UsbSimulator>(printers, m_dir.path().string());
}

std::string SimulatedPrinters::log(const std::string& name) const
{
    return testsupport::readFile(m_dir.path() / name / "received.log");
}

std::vector<uint8_t> firmwareImage(std::size_t size, uint8_t seed)
{
    std::vector<uint8_t> image(size);
    // The body is filled before the header, whose CRC covers it. `size` must be at least
    // kImageHeaderSize.
    for (std::size_t i = prnsim::kImageHeaderSize; i < size; ++i)
        image[i] = static_cast<uint8_t>(seed + i * 7);
    const auto body = std::span<const uint8_t>(image).subspan(prnsim::kImageHeaderSize);
    const auto header = prnsim::encodeImageHeader({ static_cast<uint32_t>(size), prnsim::crc32(body) });
    std::copy(header.begin(), header.end(), image.begin());
    return image;
}

} // namespace usbtest

// The process-wide table of library functions, bound by name at start-up.
// A missing library or function leaves its entry empty; every caller checks
// the entry before calling and fails the way the feature ordinarily fails.
#pragma once

#include <memory>
#include <prnnet/prnnet.h>
#include <usb/prndev.h>
#include <usb/prnusb.h>

namespace platform {
class Library;
}

struct BoundFunctions
{
    // libprndev.so
    PFN_DUOpenConnection DUOpenConnection = nullptr;
    PFN_DUReadData DUReadData = nullptr;
    PFN_DUWriteData DUWriteData = nullptr;
    PFN_DUCloseConnection DUCloseConnection = nullptr;
    PFN_DUEnumPrinter DUEnumPrinter = nullptr;
    PFN_DUEnumPrinterEx DUEnumPrinterEx = nullptr;
    PFN_DUGetDevicePath DUGetDevicePath = nullptr;
    PFN_DUGetDeviceID DUGetDeviceID = nullptr;

    // libprnusb.so (DecodeStatusFromDeviceID comes from here, not from prnnet)
    PFN_DecodeStatusFromDeviceID DecodeStatusFromDeviceID = nullptr;
    PFN_USBConnectByPrinterName USBConnectByPrinterName = nullptr;
    PFN_USBWrite USBWrite = nullptr;
    PFN_USBDisconnect USBDisconnect = nullptr;
    PFN_USBReadStatus USBReadStatus = nullptr;
    PFN_USBGetSymbolicNameByPortEx USBGetSymbolicNameByPortEx = nullptr;

    // libprnnet.so
    decltype(&::NetworkConnect) NetworkConnect = nullptr;
    decltype(&::NetworkConnectNonBlock) NetworkConnectNonBlock = nullptr;
    decltype(&::NetworkRead) NetworkRead = nullptr;
    decltype(&::NetworkWrite) NetworkWrite = nullptr;
    decltype(&::NetworkClose) NetworkClose = nullptr;
    decltype(&::NetworkReadStatusV3) NetworkReadStatusV3 = nullptr;
    decltype(&::NetworkReadStatusV4) NetworkReadStatusV4 = nullptr;
    decltype(&::IsValidIpAddrV6) IsValidIpAddrV6 = nullptr;
    decltype(&::IpAddrV6Cmp) IpAddrV6Cmp = nullptr;
    decltype(&::IsIPv6Enabled) IsIPv6Enabled = nullptr;
    decltype(&::SNMPGetV4) SNMPGetV4 = nullptr;
    decltype(&::SNMPGetV6) SNMPGetV6 = nullptr;
    decltype(&::EncodeOID) EncodeOID = nullptr;
    decltype(&::GetRAWPortNum) GetRAWPortNum = nullptr;
    decltype(&::FindSnmpAgentEx) FindSnmpAgentEx = nullptr;
    decltype(&::FindSnmpAgentExV6) FindSnmpAgentExV6 = nullptr;
    decltype(&::FindSnmpAgentPro) FindSnmpAgentPro = nullptr;
    decltype(&::FindSnmpAgentProEx1) FindSnmpAgentProEx1 = nullptr;
};

class BoundLibraries
{
public:
    BoundLibraries();
    ~BoundLibraries();
    BoundLibraries(const BoundLibraries&) = delete;
    BoundLibraries& operator=(const BoundLibraries&) = delete;

    // Loads libprndev.so, libprnusb.so and libprnnet.so by file name and takes
    // their functions into the table.
    void Bind();
    // Empties the table and unloads the libraries.
    void Unbind();

    bool devLoaded() const { return m_dev != nullptr; }
    bool usbLoaded() const { return m_usb != nullptr; }
    bool netLoaded() const { return m_net != nullptr; }

    // The table Bind() fills (empty until then); the application object hands
    // it to everything below it (AppContext).
    const BoundFunctions& functions() const { return m_functions; }

private:
    BoundFunctions m_functions;
    std::unique_ptr<platform::Library> m_dev;
    std::unique_ptr<platform::Library> m_usb;
    std::unique_ptr<platform::Library> m_net;
};

// The exported (mangled) names of the three functions with C++ linkage.
extern const char* const kSymDecodeStatusFromDeviceID;

/*
 * Opens three shared libraries and fills one table of function pointers from them by exported
 * name. Bind() handles each library separately, so one that does not open does not stop the
 * others. The table is handed out by reference, so this object must outlive its users, and
 * Unbind() must wait until no bound function is in use.
 */
#include "binding/BoundLibraries.h"

#include <platform/System.h>

namespace {

// The slot's declared type decides the cast, and nothing compares it with the real function, so
// the declaration must match the library's.
template<class Fn> void take(const platform::Library& lib, const char* name, Fn& slot)
{
    slot = reinterpret_cast<Fn>(lib.symbol(name));
}

} // namespace

// Itanium mangling of int DecodeStatusFromDeviceID(const char*, PRINTER_STATUS*).
const char* const kSymDecodeStatusFromDeviceID = "_Z24DecodeStatusFromDeviceIDPKcP14PRINTER_STATUS";

// Defined here because the header only forward-declares platform::Library, while the unique_ptr
// members need the complete type.
BoundLibraries::BoundLibraries() = default;

BoundLibraries::~BoundLibraries()
{
    Unbind();
}

void BoundLibraries::Bind()
{
    BoundFunctions& f = m_functions;
    m_dev = platform::Library::open("libprndev.so");
    if (m_dev) {
        take(*m_dev, "DUOpenConnection", f.DUOpenConnection);
        take(*m_dev, "DUReadData", f.DUReadData);
        take(*m_dev, "DUWriteData", f.DUWriteData);
        take(*m_dev, "DUCloseConnection", f.DUCloseConnection);
        take(*m_dev, "DUEnumPrinter", f.DUEnumPrinter);
        take(*m_dev, "DUEnumPrinterEx", f.DUEnumPrinterEx);
        take(*m_dev, "DUGetDevicePath", f.DUGetDevicePath);
        take(*m_dev, "DUGetDeviceID", f.DUGetDeviceID);
    }
    m_usb = platform::Library::open("libprnusb.so");
    if (m_usb) {
        // Exported with C++ linkage, so the plain name would not be found. In the mangled name, 24
        // and 14 are the lengths of the function and structure names; a changed parameter type
        // changes the name.
        take(*m_usb, kSymDecodeStatusFromDeviceID, f.DecodeStatusFromDeviceID);
        take(*m_usb, "USBConnectByPrinterName", f.USBConnectByPrinterName);
        take(*m_usb, "USBWrite", f.USBWrite);
        take(*m_usb, "USBDisconnect", f.USBDisconnect);
        take(*m_usb, "USBReadStatus", f.USBReadStatus);
        take(*m_usb, "USBGetSymbolicNameByPortEx", f.USBGetSymbolicNameByPortEx);
    }
    m_net = platform::Library::open("libprnnet.so");
    if (m_net) {
        take(*m_net, "NetworkConnect", f.NetworkConnect);
        take(*m_net, "NetworkConnectNonBlock", f.NetworkConnectNonBlock);
        take(*m_net, "NetworkRead", f.NetworkRead);
        take(*m_net, "NetworkWrite", f.NetworkWrite);
        take(*m_net, "NetworkClose", f.NetworkClose);
        take(*m_net, "NetworkReadStatusV3", f.NetworkReadStatusV3);
        take(*m_net, "NetworkReadStatusV4", f.NetworkReadStatusV4);
        take(*m_net, "IsValidIpAddrV6", f.IsValidIpAddrV6);
        take(*m_net, "IpAddrV6Cmp", f.IpAddrV6Cmp);
        take(*m_net, "IsIPv6Enabled", f.IsIPv6Enabled);
        take(*m_net, "SNMPGetV4", f.SNMPGetV4);
        take(*m_net, "SNMPGetV6", f.SNMPGetV6);
        take(*m_net, "EncodeOID", f.EncodeOID);
        take(*m_net, "GetRAWPortNum", f.GetRAWPortNum);
        take(*m_net, "FindSnmpAgentEx", f.FindSnmpAgentEx);
        take(*m_net, "FindSnmpAgentExV6", f.FindSnmpAgentExV6);
        take(*m_net, "FindSnmpAgentPro", f.FindSnmpAgentPro);
        take(*m_net, "FindSnmpAgentProEx1", f.FindSnmpAgentProEx1);
    }
}

void BoundLibraries::Unbind()
{
    // Cleared before the libraries are released, so the table never points into unloaded code.
    m_functions = BoundFunctions {};
    m_net.reset();
    m_usb.reset();
    m_dev.reset();
}

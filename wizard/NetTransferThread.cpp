/*
 * Plugs the network into the base class's printer turns: linkTo makes a printer's link from its
 * address text, with the settings and bound functions kept here.
 */
#include "NetTransferThread.h"

#include <transfer/NetPrinterLink.h>

namespace wizard {

// The base takes the target list; only what linkTo needs is kept here.
NetTransferThread::NetTransferThread(const AppSettings& settings, const BoundFunctions& bound,
                                     const FirmwarePackage& package, std::vector<NetTransferTarget>& targets)
    : PrinterTurnsOver(settings, package, kNetworkTurnPolicy, targets)
    , m_settings(settings)
    , m_bound(bound)
{
}

std::unique_ptr<PrinterLink> NetTransferThread::linkTo(const NetTransferTarget& target,
                                                       const DownloadContext& context)
{
    return MakeNetPrinterLink(m_settings, m_bound, target.addressText, context);
}

} // namespace wizard

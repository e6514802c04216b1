// The network transfer thread: updates the ticked printers of the network list
// one after another over their raw print ports, one connection per file.
#pragma once

#include <QByteArray>
#include <QString>
#include <transfer/PrinterTurn.h>
#include <vector>

class AppSettings;
struct BoundFunctions;
struct FirmwarePackage;

namespace wizard {

// A ticked row of the network list as the thread sees it.
struct NetTransferTarget
{
    QString addressText; // column 0
    QString name; // column 1
    QByteArray variantCode;
    int transferResult = kTransferNotSent; // the row's value; 0 after a good transfer, 2 after a failed one
};

class NetTransferThread : public PrinterTurnsOver<NetTransferTarget, &NetTransferTarget::addressText>
{
public:
    // Everything is borrowed and must outlive the run; `targets` receive their
    // transferResult.
    NetTransferThread(const AppSettings& settings, const BoundFunctions& bound,
                      const FirmwarePackage& package, std::vector<NetTransferTarget>& targets);

private:
    std::unique_ptr<PrinterLink> linkTo(const NetTransferTarget& target,
                                        const DownloadContext& context) override;

    const AppSettings& m_settings;
    const BoundFunctions& m_bound;
};

} // namespace wizard

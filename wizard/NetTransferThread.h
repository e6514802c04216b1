// The network transfer thread: updates the ticked printers of the network list
// one after another over their raw print ports, through the one sending core.
#pragma once

#include "DownloadProgress.h"
#include "TransferFeed.h"

#include <QByteArray>
#include <QString>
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
    int transferResult = 1; // the row's value; 0 after a good transfer, 2 after a failed one
};

class NetTransferThread : public TransferJob
{
public:
    // Everything is borrowed and must outlive the run; `targets` receive their
    // transferResult.
    NetTransferThread(const AppSettings& settings, const BoundFunctions& bound,
                      const FirmwarePackage& package, std::vector<NetTransferTarget>& targets);

    void run(DownloadContext& context, TransferView& view) override;

private:
    // One printer's turn; false ends the run.
    bool updatePrinter(NetTransferTarget& target, DownloadContext& context, TransferView& view);

    const AppSettings& m_settings;
    const BoundFunctions& m_bound;
    const FirmwarePackage& m_package;
    std::vector<NetTransferTarget>& m_targets;
};

} // namespace wizard

// The USB transfer thread: updates the ticked printer(s) of the USB list one
// after another over the direct channel of libprndev, holding each printer's
// port lock for its whole turn.
#pragma once

#include <QByteArray>
#include <QString>
#include <transfer/PrinterTurn.h>
#include <transfer/UsbPortLock.h>
#include <vector>

class AppSettings;
struct FirmwarePackage;

namespace wizard {

// A ticked row of the USB list as the thread sees it.
struct UsbTransferTarget
{
    QString serial; // column 0, named in error messages
    QString name; // column 1
    unsigned short deviceNumber = 0;
    QByteArray variantCode;
    int transferResult = kTransferNotSent; // 0 after a good transfer, 2 after the failures that set it
};

class UsbTransferThread : public PrinterTurnsOver<UsbTransferTarget, &UsbTransferTarget::serial>
{
public:
    // Everything is borrowed and must outlive the run; `targets` receive their
    // transferResult.
    UsbTransferThread(const AppSettings& settings, UsbPortContext port, const FirmwarePackage& package,
                      std::vector<UsbTransferTarget>& targets);

private:
    std::unique_ptr<PrinterLink> linkTo(const UsbTransferTarget& target,
                                        const DownloadContext& context) override;

    const AppSettings& m_settings;
    UsbPortContext m_port;
};

} // namespace wizard

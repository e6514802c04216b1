// Page 2 of the wizard: the printers of the family that discovery finds on the
// local networks, with check boxes, the community name, Refresh and Add. Next
// sends the firmware to the ticked printers; afterwards the page polls them.
#pragma once

#include "NetDiscovery.h"
#include "PrinterListPage.h"

namespace Ui {
class NetworkList;
}

namespace wizard {

// Attached to each row of the list.
struct NetPrinterRecord : PrinterState
{
    char variantCode[32] = {};
    unsigned char isIPv6 = 0;
};

class CNetworkList : public CPrinterListPage
{
    Q_OBJECT
public:
    explicit CNetworkList(WizardHost& host, QWidget* parent = nullptr);

    // Asks for an address and adds the printer that answers there.
    void AddPrinter();

    // The record of a row; null past the last row.
    const NetPrinterRecord* record(int row) const
    {
        return static_cast<const NetPrinterRecord*>(stateAt(row));
    }

protected:
    void OnInitDialog() override;
    void showEvent(QShowEvent* event) override;
    void startSearch() override;
    void addTarget(const PrinterRow& row, TransferTargets& targets) const override;
    void PollStatus() override;
    QByteArray transferCommunity() const override;
    void applyPageTexts(int language) override;
    void disablePageControls() override;

private:
    struct Row;
    QByteArray communityText() const;
    DiscoveryRequest discoveryRequest(const QByteArray& community);
    PrinterRow* makeRow(const Row& row, const ConfigSource& config);
    void ValidateCommunity();

    Ui::NetworkList* m_ui = nullptr; // owned by the page
};

} // namespace wizard

// The second page: network or USB. The choice is the sheet's portChoice; with
// network updates switched off (NetDownload 0) the page passes itself over and
// chooses USB.
#pragma once

#include "wizard/WizardHost.h"

#include <memory>

namespace Ui {
class PortSelection;
}

namespace wizard {

class CPortSelection : public CPropertyPage
{
    Q_OBJECT
public:
    explicit CPortSelection(WizardHost& host, QWidget* parent = nullptr);
    ~CPortSelection() override;

    bool OnSetActive() override;
    void ApplyTexts(int language) override;

protected:
    void OnInitDialog() override;

private:
    std::unique_ptr<Ui::PortSelection> m_ui;
};

} // namespace wizard

// The first page: the model, the display language of the whole program, and
// the firmware files that will be sent. Next is offered only when every file
// is there and not empty.
#pragma once

#include "wizard/WizardHost.h"

#include <memory>
#include <transfer/FirmwarePackage.h>

class QComboBox;
class QTreeWidget;

namespace Ui {
class LanguageSel;
}

namespace wizard {

class CLanguageSel : public CPropertyPage
{
    Q_OBJECT
public:
    // The page's controls and the firmware package are built from the host's
    // settings when the page is created (EnsureCreated).
    explicit CLanguageSel(WizardHost& host, QWidget* parent = nullptr);
    ~CLanguageSel() override;

    bool OnSetActive() override;
    void ApplyTexts(int language) override;

    // The package as listed: rows in [Fw<n>] order, totalSize, packageComplete.
    const FirmwarePackage& package() const { return m_package; }
    int packageComplete() const { return m_package.packageComplete; }
    qint64 totalSize() const { return m_package.totalSize; }

signals:
    // The user chose another language (its index, 0..9).
    void languageChanged(int language);

protected:
    void OnInitDialog() override;

private:
    void WriteTexts(int language);
    void BuildFirmwareList();
    void FitColumns();
    void OnLanguageSelected(int position);

    std::unique_ptr<Ui::LanguageSel> m_ui;
    FirmwarePackage m_package;
};

} // namespace wizard

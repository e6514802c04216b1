/*
 * Lets the user choose network or USB by writing the sheet's portChoice, which the printer list
 * pages compare with their skippedPort to decide whether they take part. The controls exist only
 * once OnInitDialog has run. Each activation rewrites the texts, or declines when network updates
 * are off.
 */
#include "PortSelection.h"

#include "ui_PortSelection.h"

#include <config/AppSettings.h>
#include <resources/Texts.h>

namespace wizard {

CPortSelection::CPortSelection(WizardHost& host, QWidget* parent)
    : CPropertyPage(host, parent)
{
    setObjectName(QStringLiteral("portPage"));
}

CPortSelection::~CPortSelection() = default;

void CPortSelection::OnInitDialog()
{
    m_ui = std::make_unique<Ui::PortSelection>();
    m_ui->setupUi(this);
    setObjectName(QStringLiteral("portPage"));
    // The network is the offered choice; portChoice keeps its value until a click.
    m_ui->networkRadio->setChecked(true);
    // clicked comes from a click and not from setChecked(), so unchecking the other button here
    // cannot run its handler and overwrite the choice.
    connect(m_ui->networkRadio, &QRadioButton::clicked, this, [this] {
        this->host().setPortChoice(kPortNetwork);
        m_ui->usbRadio->setChecked(false);
    });
    connect(m_ui->usbRadio, &QRadioButton::clicked, this, [this] {
        this->host().setPortChoice(kPortUsb);
        m_ui->networkRadio->setChecked(false);
    });
    // Never shown with the placeholders; activation writes the texts again.
    ApplyTexts(host().settings().m_iLanguage);
}

bool CPortSelection::OnSetActive()
{
    host().SetWizardButtons(WizardButtons::BackNext);
    host().ShowBackButton(true);
    if (host().settings().m_iNetDownload == 0) {
        // Set before declining, because the list pages still go by portChoice after this page is
        // passed over.
        host().setPortChoice(kPortUsb);
        return false;
    }
    ApplyTexts(host().settings().m_iLanguage);
    return true;
}

void CPortSelection::ApplyTexts(int language)
{
    if (!m_ui)
        return;
    m_ui->portGroup->setTitle(LoadTextFor(language, 143));
    m_ui->networkRadio->setText(LoadTextFor(language, 109));
    m_ui->usbRadio->setText(LoadTextFor(language, 110));
    m_ui->networkNote->setText(LoadTextFor(language, 111));
    m_ui->usbNote->setText(LoadTextFor(language, 112));
}

} // namespace wizard

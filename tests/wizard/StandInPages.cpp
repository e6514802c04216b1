/*
 * One class plays both list pages, told apart by the port given at construction. The sheet offers
 * activation through OnSetActive, and StartUpdate only flips m_finished. That flag then decides
 * the buttons and texts of later activations.
 */
#include "StandInPages.h"

#include <QLabel>
#include <QVBoxLayout>
#include <config/AppSettings.h>
#include <resources/Texts.h>

namespace wizard {

CStandInListPage::CStandInListPage(WizardHost& host, int port, QWidget* parent)
    : CPropertyPage(host, parent)
    , m_port(port)
{
    setObjectName(port == kPortNetwork ? QStringLiteral("networkPage") : QStringLiteral("usbPage"));
}

void CStandInListPage::OnInitDialog()
{
    m_first = new QLabel(this);
    m_second = new QLabel(this);
    m_first->setObjectName(QStringLiteral("firstLine"));
    m_second->setObjectName(QStringLiteral("secondLine"));
    m_first->setWordWrap(true);
    m_second->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_first);
    layout->addWidget(m_second);
    layout->addStretch(1);
}

bool CStandInListPage::OnSetActive()
{
    // Declining comes before any request, so a page passed over leaves the sheet's buttons alone.
    if (host().portChoice() != m_port)
        return false;
    host().SetWizardButtons(m_finished ? WizardButtons::Finish : WizardButtons::BackNext);
    ApplyTexts(host().settings().m_iLanguage);
    return true;
}

void CStandInListPage::ApplyTexts(int language)
{
    // Texts can arrive before OnInitDialog has made the labels; OnSetActive applies the current
    // language later.
    if (!m_first)
        return;
    m_first->setText(LoadTextFor(language, m_finished ? 202 : 200));
    m_second->setText(LoadTextFor(language, m_finished ? 203 : 201));
}

bool CStandInListPage::StartUpdate()
{
    ++m_startUpdateCalls;
    // The labels change to 202 and 203 only at the next ApplyTexts.
    m_finished = true;
    host().SetWizardButtons(WizardButtons::Finish);
    host().ShowCancelButton(false);
    return true;
}

} // namespace wizard

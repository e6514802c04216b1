/*
 * Owns the sheet and its pages and forwards the program's calls to the sheet, which must exist
 * first because each page keeps a reference to it.
 */
#include "wizard/Wizard.h"

#include "LanguageSel.h"
#include "MyPropSheet.h"
#include "NetworkList.h"
#include "PortSelection.h"
#include "UsbList.h"

namespace wizard {

Wizard::Wizard(AppSettings& settings, const BoundFunctions& bound)
    : m_pSheet(std::make_unique<CMyPropSheet>(settings, bound, QStringLiteral("Firmware Upgrader")))
{
    // The sheet exists before its pages, which are given it as their host.
    m_pLanguagePage = std::make_unique<CLanguageSel>(*m_pSheet);
    m_pPortPage = std::make_unique<CPortSelection>(*m_pSheet);
    m_pNetworkPage = std::make_unique<CNetworkList>(*m_pSheet);
    m_pUsbPage = std::make_unique<CUSBList>(*m_pSheet);
    m_pSheet->AddPages(m_pLanguagePage.get(), m_pPortPage.get(), m_pNetworkPage.get(), m_pUsbPage.get());
}

Wizard::~Wizard()
{
    // Without these resets, members would go in reverse order of declaration, the sheet last. From
    // here the pages' host reference is dead, so their destructors must not use host().
    m_pSheet.reset();
    m_pLanguagePage.reset();
    m_pPortPage.reset();
    m_pNetworkPage.reset();
    m_pUsbPage.reset();
}

bool Wizard::ListenForInstanceMessage(const QString& instanceName)
{
    return m_pSheet->ListenForInstanceMessage(instanceName);
}

int Wizard::DoModal()
{
    return m_pSheet->DoModal();
}

} // namespace wizard

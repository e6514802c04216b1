// The wizard as the program runs it: the sheet and its four pages (language,
// port, network list, USB list), built in their order and owned together.
// The program's top needs this header only.
#pragma once

#include <QString>
#include <memory>

class AppSettings;
struct BoundFunctions;

namespace wizard {

class CMyPropSheet;
class CLanguageSel;
class CPortSelection;
class CNetworkList;
class CUSBList;

class Wizard
{
public:
    // Builds the sheet with the plain caption (the language page writes the
    // title) and adds the pages to it. `settings` and `bound` outlive the
    // wizard; `bound` may still be empty here and be filled before the wizard
    // runs. Needs a QApplication.
    Wizard(AppSettings& settings, const BoundFunctions& bound);
    // The sheet goes first, then the pages in their order. A list page joins
    // its workers as it goes, so once the wizard is gone no call of it runs
    // inside a library any more: destroy it before the libraries are unloaded.
    ~Wizard();
    Wizard(const Wizard&) = delete;
    Wizard& operator=(const Wizard&) = delete;

    // Listens for the registered message `instanceName` (another start of the
    // program) and brings the sheet to the front when it arrives. False when
    // the message window cannot be opened; the wizard runs on without it.
    bool ListenForInstanceMessage(const QString& instanceName);
    // Shows the sheet with its first page and runs it until Cancel or Finish.
    int DoModal();

    CMyPropSheet& sheet() { return *m_pSheet; }
    CLanguageSel& languagePage() { return *m_pLanguagePage; }
    CPortSelection& portPage() { return *m_pPortPage; }
    CNetworkList& networkPage() { return *m_pNetworkPage; }
    CUSBList& usbPage() { return *m_pUsbPage; }

private:
    std::unique_ptr<CMyPropSheet> m_pSheet;
    std::unique_ptr<CLanguageSel> m_pLanguagePage;
    std::unique_ptr<CPortSelection> m_pPortPage;
    std::unique_ptr<CNetworkList> m_pNetworkPage;
    std::unique_ptr<CUSBList> m_pUsbPage;
};

} // namespace wizard

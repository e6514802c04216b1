// The wizard's sheet: a dialog with a stacked page area and the Back, Next,
// Finish, Cancel and Help buttons. Pages are shown in the order they were
// added; a page that declines its activation is passed over in the direction
// of travel. Button-state requests are queued, so they take effect after the
// activation that made them.
#pragma once

#include "wizard/WizardHost.h"

#include <QDialog>
#include <QPointer>
#include <memory>
#include <vector>

class QPushButton;
class QStackedWidget;

namespace platform {
class MessageListener;
struct Message;
} // namespace platform

namespace wizard {

class CLanguageSel;

// Command identifiers of the sheet's buttons, as its command handler sees them.
enum SheetCommand : int {
    kIdCancel = 2,
    kIdHelp = 9,
    kIdBack = 12323,
    kIdNext = 12324,
    kIdFinish = 12325,
};

class CMyPropSheet : public QDialog, public WizardHost
{
    Q_OBJECT
public:
    // `settings` and `bound` outlive the sheet. Page 0 is the start page.
    CMyPropSheet(AppSettings& settings, const BoundFunctions& bound, const QString& caption,
                 QWidget* parent = nullptr);
    // Gives the pages back to their owners (they are not deleted here).
    ~CMyPropSheet() override;

    // Appends a page; the sheet does not own it.
    void AddPage(CPropertyPage* page);
    // Adds the wizard's four pages in their order and keeps them for what the
    // sheet does with them: the language page's language changes and package,
    // the list pages' update on Next.
    void AddPages(CLanguageSel* language, CPropertyPage* port, CPropertyPage* network, CPropertyPage* usb);

    // Shows the sheet with page 0 active and runs it until Cancel or Finish.
    int DoModal();
    // Shows the sheet with page 0 active and returns at once (DoModal without
    // its own event loop: for a caller that runs one).
    void Start();

    // Listens for the registered message `instanceName` (another start of the
    // program) and comes to the front when it arrives. False when the message
    // window cannot be opened; the wizard runs on without it.
    bool ListenForInstanceMessage(const QString& instanceName);

    // Every command of the buttons passes here; Next on a list page first starts
    // that page's update. Returns true when the command was handled.
    virtual bool OnCommand(int id, int notifyCode);

    int activeIndex() const { return m_active; }
    CPropertyPage* activePage() const;
    int pageCount() const { return static_cast<int>(m_pages.size()); }

    // WizardHost
    void SetWizardButtons(WizardButtons buttons) override;
    void ShowBackButton(bool show) override;
    void ShowCancelButton(bool show) override;
    void HideHelpButton() override;
    void SetDefaultButton(QPushButton* button) override;
    void SetSheetTitle(const QString& title) override;
    int portChoice() const override { return m_portChoice; }
    void setPortChoice(int choice) override { m_portChoice = choice; }
    AppSettings& settings() override { return m_settings; }
    const BoundFunctions& bound() const override { return m_bound; }
    const FirmwarePackage& firmwarePackage() const override;
    QWidget* sheetWindow() override { return this; }

signals:
    // A page became the active one (after its activation was accepted).
    void pageActivated(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void reject() override;

private:
    // Activates the page at `index`, or, when it declines, the next one in the
    // direction `step` (+1 or -1). Stays on the current page when none accepts.
    bool SetActivePage(int index, int step);
    void ApplyButtons(WizardButtons buttons);
    // Finish when it is offered, else the page's default button, else Next.
    void ApplyDefaultButton();
    // Back, Next, Finish, Cancel and Help in Qt's own words for `language`
    // (0..9), in English where Qt has none.
    void ApplyButtonTexts(int language);
    void OnLanguageChanged(int language);
    void OnInstanceMessage(const platform::Message& message);

    AppSettings& m_settings;
    const BoundFunctions& m_bound;
    int m_portChoice = kPortNetwork;

    std::vector<CPropertyPage*> m_pages;
    int m_active = -1;
    CLanguageSel* m_pLanguagePage = nullptr;
    CPropertyPage* m_pPortPage = nullptr;
    CPropertyPage* m_pNetworkPage = nullptr;
    CPropertyPage* m_pUsbPage = nullptr;

    QStackedWidget* m_stack = nullptr;
    QPushButton* m_help = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_next = nullptr;
    QPushButton* m_finish = nullptr;
    QPushButton* m_cancel = nullptr;
    // The active page's choice for Enter (none: Next).
    QPointer<QPushButton> m_pageDefault;

    std::unique_ptr<platform::MessageListener> m_instanceListener;
    uint32_t m_instanceMessage = 0;
    QString m_instanceName;
    bool m_shownLogged = false;
};

// Brings the window to the front: restored when minimised, raised and made the
// active window. 0 for a null window, 1 otherwise.
int BringWindowToFront(QWidget* window);

} // namespace wizard

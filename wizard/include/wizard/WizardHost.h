// What a wizard page may ask of the sheet it sits in, and the page base class.
// The sheet (CMyPropSheet) implements WizardHost; a page is written against this
// interface only, so it can be driven by a small stand-in host in tests.
#pragma once

#include <QWidget>
#include <transfer/UsbPortLock.h>

class AppSettings;
struct BoundFunctions;
struct FirmwarePackage;
class QPushButton;

namespace wizard {

// The button states a page requests on activation.
enum class WizardButtons { None, Next, BackNext, Back, Finish };

enum PortChoice : int { kPortNetwork = 0, kPortUsb = 1 };

class WizardHost
{
public:
    virtual ~WizardHost() = default;

    // Queued: takes effect after the current activation has finished.
    virtual void SetWizardButtons(WizardButtons buttons) = 0;
    virtual void ShowBackButton(bool show) = 0;
    virtual void ShowCancelButton(bool show) = 0;
    virtual void HideHelpButton() = 0;
    // Makes `button`, one of the page's own, the one Enter presses, in place
    // of the sheet's Next; null gives that back to Next. Queued as the button
    // requests are, and kept by them until the page goes or asks otherwise
    // (Finish, once offered, takes it).
    virtual void SetDefaultButton(QPushButton* button) { (void)button; }
    virtual void SetSheetTitle(const QString& title) = 0;

    // 0 = network, 1 = USB.
    virtual int portChoice() const = 0;
    virtual void setPortChoice(int choice) = 0;

    // The application's settings. The language page changes the language index
    // (m_iLanguage) here; everything else is read only.
    virtual AppSettings& settings() = 0;
    virtual const BoundFunctions& bound() const = 0;
    // Where the USB port locks are taken: the print system asked for its
    // queues and the folder of the shared locks (the system's by default).
    virtual UsbPortContext usbPortContext() const { return UsbPortContext { bound(), {}, {} }; }
    // The firmware package as the language page built it (rows in [Fw<n>] order).
    virtual const FirmwarePackage& firmwarePackage() const = 0;

    // The sheet's window: parent of message boxes and modal dialogs.
    virtual QWidget* sheetWindow() = 0;
};

// A page of the sheet. Activation may be declined: the sheet then moves on in
// the direction of travel.
class CPropertyPage : public QWidget
{
    Q_OBJECT
public:
    explicit CPropertyPage(WizardHost& host, QWidget* parent = nullptr)
        : QWidget(parent)
        , m_host(host)
    {
    }

    // Builds the page's controls once, before its first activation, as a
    // property sheet makes its pages' windows: a page that is never shown
    // costs nothing at start.
    void EnsureCreated()
    {
        if (m_created)
            return;
        m_created = true;
        OnInitDialog();
    }
    bool isCreated() const { return m_created; }

    // false declines the activation.
    virtual bool OnSetActive() = 0;
    // Writes every caption in `language` (0..9); nothing before the page is created.
    virtual void ApplyTexts(int language) = 0;
    // The list pages start the update when Next is clicked on them.
    virtual bool StartUpdate() { return false; }

protected:
    // Makes the controls and gives them their first contents and texts.
    virtual void OnInitDialog() { }

    WizardHost& host() { return m_host; }
    const WizardHost& host() const { return m_host; }

private:
    WizardHost& m_host;
    bool m_created = false;
};

} // namespace wizard

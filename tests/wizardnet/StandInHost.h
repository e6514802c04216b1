// A small stand-in for the wizard sheet: what a page may ask of its host,
// recorded for the tests, with real settings, the real bound libraries and
// the firmware package read from a test folder.
#pragma once

#include <QWidget>
#include <binding/BoundLibraries.h>
#include <config/AppSettings.h>
#include <transfer/FirmwarePackage.h>
#include <wizard/WizardHost.h>

class StandInHost : public wizard::WizardHost
{
public:
    explicit StandInHost(const QString& folder)
    {
        m_settings.m_szModuleDir = folder;
        m_settings.m_szConfigPath = folder + QStringLiteral("/prnflash.cfg");
        m_settings.ReadGeneralSettings();
        m_settings.ReadOptionalSettings();
        m_libraries.Bind();
        m_package = LoadFirmwarePackage(m_settings.config(), folder, m_settings.m_iFwCount);
        m_window.resize(640, 420);
    }

    void SetWizardButtons(wizard::WizardButtons buttons) override
    {
        m_buttons = buttons;
        ++m_buttonRequests;
    }
    void ShowBackButton(bool show) override { m_backShown = show; }
    void ShowCancelButton(bool show) override { m_cancelShown = show; }
    void HideHelpButton() override { }
    void SetSheetTitle(const QString& title) override { m_window.setWindowTitle(title); }
    int portChoice() const override { return m_portChoice; }
    void setPortChoice(int choice) override { m_portChoice = choice; }
    AppSettings& settings() override { return m_settings; }
    const BoundFunctions& bound() const override { return m_libraries.functions(); }
    const FirmwarePackage& firmwarePackage() const override { return m_package; }
    QWidget* sheetWindow() override { return &m_window; }

    wizard::WizardButtons m_buttons = wizard::WizardButtons::BackNext;
    int m_buttonRequests = 0;
    bool m_backShown = true;
    bool m_cancelShown = true;
    int m_portChoice = wizard::kPortNetwork;
    QWidget m_window; // the "sheet": parent of the page under test

private:
    AppSettings m_settings;
    BoundLibraries m_libraries;
    FirmwarePackage m_package;
};

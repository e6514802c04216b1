// The small dialog that takes one printer address, IPv4 or IPv6, for the
// network list. It checks an IPv6 entry before closing; it contacts no printer.
#pragma once

#include <QDialog>
#include <cstdint>
#include <memory>

class AppSettings;
struct BoundFunctions;

namespace Ui {
class AddNetworkPrinter;
}

namespace wizard {

class CAddNetworkPrinter : public QDialog
{
    Q_OBJECT
public:
    CAddNetworkPrinter(const AppSettings& settings, const BoundFunctions& bound, QWidget* parent);
    ~CAddNetworkPrinter() override;

    // Valid after the dialog closed with OK.
    int isIPv6() const { return m_isIPv6; }
    const QString& ipv6Text() const { return m_ipv6Text; }
    uint32_t ipv4Address() const { return m_ipv4Address; } // first octet in the highest byte

    void ApplyTexts(int language);

public slots:
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void onIPv6Chosen();
    void onIPv4Chosen();
    void applyOkRule();
    void refuse(int textId);

    std::unique_ptr<Ui::AddNetworkPrinter> m_ui;
    const AppSettings& m_settings;
    const BoundFunctions& m_bound;
    int m_isIPv6 = 0;
    QString m_ipv6Text; // at most 128 characters
    uint32_t m_ipv4Address = 0;
};

// The value of a dotted IPv4 text as the address field holds it: up to four
// numbers of 0 to 255, missing or empty parts 0.
uint32_t ParseIPv4Field(const QString& text);

} // namespace wizard

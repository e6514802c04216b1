/*
 * Lets the user choose between an IPv4 and an IPv6 address and keeps the checked result for the
 * caller. The two radio buttons switch which field is enabled and set m_isIPv6, and applyOkRule
 * then decides whether OK is available. accept() copies the chosen entry into the members and
 * closes the dialog only if an IPv6 text passes its checks; otherwise refuse() shows the reason
 * and the dialog stays open.
 */
#include "AddNetworkPrinter.h"

#include "ui_AddNetworkPrinter.h"

#include <QMessageBox>
#include <QRegularExpressionValidator>
#include <binding/BoundLibraries.h>
#include <config/AppSettings.h>
#include <resources/Texts.h>

namespace wizard {

namespace {
constexpr int kIPv6FieldChars = 42;
constexpr int kIPv6TextChars = 128;
} // namespace

uint32_t ParseIPv4Field(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int octet = i < parts.size() ? std::clamp(parts[i].toInt(), 0, 255) : 0;
        value = (value << 8) | static_cast<uint32_t>(octet);
    }
    return value;
}

CAddNetworkPrinter::CAddNetworkPrinter(const AppSettings& settings, const BoundFunctions& bound,
                                       QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::AddNetworkPrinter>())
    , m_settings(settings)
    , m_bound(bound)
{
    m_ui->setupUi(this);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    // The address field takes what an address can be: four numbers of 0 to 255.
    static const QRegularExpression octets(QStringLiteral(
        "^((25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])?\\.){0,3}(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])?$"));
    // The pattern also matches unfinished input such as "192.168.", so ParseIPv4Field has to cope
    // with missing parts.
    m_ui->ipv4Edit->setValidator(new QRegularExpressionValidator(octets, m_ui->ipv4Edit));

    // The bound function may be absent; IPv6 then counts as disabled and its choice cannot be
    // clicked.
    const bool ipv6 = m_bound.IsIPv6Enabled && m_bound.IsIPv6Enabled();
    m_ui->ipv6Choice->setEnabled(ipv6);
    m_ui->ipv6Edit->setEnabled(ipv6);
    m_isIPv6 = 0;
    m_ui->ipv4Choice->setChecked(true);
    // Called directly because setChecked does not emit clicked. It also leaves the IPv6 field
    // disabled until that choice is made.
    onIPv4Chosen();
    m_ui->ipv6Edit->setMaxLength(kIPv6FieldChars);
    ApplyTexts(m_settings.m_iLanguage);

    connect(m_ui->ipv6Choice, &QRadioButton::clicked, this, &CAddNetworkPrinter::onIPv6Chosen);
    connect(m_ui->ipv4Choice, &QRadioButton::clicked, this, &CAddNetworkPrinter::onIPv4Chosen);
    connect(m_ui->ipv6Edit, &QLineEdit::textChanged, this, &CAddNetworkPrinter::applyOkRule);
    connect(m_ui->okButton, &QPushButton::clicked, this, &CAddNetworkPrinter::accept);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &CAddNetworkPrinter::reject);
}

// Defined here, where Ui::AddNetworkPrinter is a complete type, as the unique_ptr needs for
// deleting it.
CAddNetworkPrinter::~CAddNetworkPrinter() = default;

void CAddNetworkPrinter::ApplyTexts(int language)
{
    setWindowTitle(LoadTextFor(language, 124));
    m_ui->ipv6Choice->setText(LoadTextFor(language, 126));
    m_ui->ipv4Choice->setText(LoadTextFor(language, 125));
    m_ui->okButton->setText(LoadTextFor(language, 127));
    m_ui->cancelButton->setText(LoadTextFor(language, 128));
}

void CAddNetworkPrinter::onIPv6Chosen()
{
    m_ui->ipv4Edit->setEnabled(false);
    m_ui->ipv6Edit->setEnabled(true);
    m_ui->ipv6Edit->setFocus();
    m_isIPv6 = 1;
    applyOkRule();
}

void CAddNetworkPrinter::onIPv4Chosen()
{
    m_ui->ipv6Edit->setEnabled(false);
    m_ui->ipv4Edit->setEnabled(true);
    m_ui->ipv4Edit->setFocus();
    m_isIPv6 = 0;
    applyOkRule();
}

void CAddNetworkPrinter::applyOkRule()
{
    // IPv4 can be confirmed even when empty, which gives address 0; IPv6 needs at least one
    // character.
    m_ui->okButton->setEnabled(!m_ui->ipv6Choice->isChecked() || !m_ui->ipv6Edit->text().isEmpty());
}

void CAddNetworkPrinter::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    m_ui->ipv4Edit->setFocus();
}

void CAddNetworkPrinter::refuse(int textId)
{
    QMessageBox(QMessageBox::Critical, LoadText(m_settings, 144), LoadText(m_settings, textId),
                QMessageBox::Ok, this)
        .exec();
    // Both refusals concern the IPv6 entry, so the user returns to that field with the text still
    // in it.
    m_ui->ipv6Edit->setFocus();
}

void CAddNetworkPrinter::accept()
{
    // The OK rule keeps OK disabled, but Enter reaches here as well.
    if (!m_ui->okButton->isEnabled())
        return;
    m_ipv6Text = m_ui->ipv6Edit->text().left(kIPv6TextChars);
    if (m_ui->ipv6Choice->isChecked()) {
        // Without the bound checker no IPv6 address is accepted.
        const bool valid = m_bound.IsValidIpAddrV6
            && m_bound.IsValidIpAddrV6(reinterpret_cast<const char16_t*>(m_ipv6Text.utf16())) != 0;
        if (!valid) {
            refuse(905);
            return;
        }
        // A link-local address names its interface: a "%" before the last character.
        if (m_ipv6Text.left(4).compare(QStringLiteral("fe80"), Qt::CaseInsensitive) == 0
            && m_ipv6Text.left(m_ipv6Text.size() - 1).indexOf(QLatin1Char('%')) < 0) {
            // Leaving out the last character means a closing "%" with no interface after it does
            // not count: "fe80::1%" is refused, "fe80::1%2" passes.
            refuse(911);
            return;
        }
    } else {
        m_ipv4Address = ParseIPv4Field(m_ui->ipv4Edit->text());
    }
    // Reached only after the results are stored, since the caller reads them once the dialog has
    // closed.
    QDialog::accept();
}

} // namespace wizard

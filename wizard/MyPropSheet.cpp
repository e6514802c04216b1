#include "MyPropSheet.h"

#include "LanguageSel.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLibraryInfo>
#include <QPushButton>
#include <QSessionManager>
#include <QStackedWidget>
#include <QTranslator>
#include <QVBoxLayout>
#include <config/AppSettings.h>
#include <platform/MessageListener.h>
#include <platform/System.h>
#include <resources/Texts.h>
#include <transfer/FirmwarePackage.h>

namespace wizard {

namespace {

// The page templates are 320 x 156 dialog units. A dialog unit is a quarter
// of the font's average character width across, an eighth of its line height
// down: the page area grows with the font, as the templates do.
constexpr int kPageWidthUnits = 320;
constexpr int kPageHeightUnits = 156;

QSize pageAreaSize(const QFontMetrics& fm)
{
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const double averageWidth = fm.horizontalAdvance(alphabet) / double(alphabet.size());
    return { qRound(kPageWidthUnits * averageWidth / 4), qRound(kPageHeightUnits * fm.height() / 8.0) };
}

} // namespace

CMyPropSheet::CMyPropSheet(AppSettings& settings, const BoundFunctions& bound, const QString& caption,
                           QWidget* parent)
    : QDialog(parent)
    , m_settings(settings)
    , m_bound(bound)
{
    setObjectName(QStringLiteral("wizardSheet"));
    setWindowTitle(caption);
    setSizeGripEnabled(false);

    m_stack = new QStackedWidget(this);
    m_stack->setObjectName(QStringLiteral("pageArea"));
    m_stack->setMinimumSize(pageAreaSize(fontMetrics()));

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);

    m_help = new QPushButton(this);
    m_back = new QPushButton(this);
    m_next = new QPushButton(this);
    m_finish = new QPushButton(this);
    m_cancel = new QPushButton(this);
    ApplyButtonTexts(m_settings.m_iLanguage);
    m_help->setObjectName(QStringLiteral("helpButton"));
    m_back->setObjectName(QStringLiteral("backButton"));
    m_next->setObjectName(QStringLiteral("nextButton"));
    m_finish->setObjectName(QStringLiteral("finishButton"));
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_finish->hide();
    // Nothing is offered until the first page asks.
    m_back->setEnabled(false);
    m_next->setEnabled(false);
    for (QPushButton* b : { m_help, m_back, m_next, m_finish, m_cancel })
        b->setAutoDefault(false);
    m_next->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_help);
    buttons->addStretch(1);
    buttons->addWidget(m_back);
    buttons->addWidget(m_next);
    buttons->addWidget(m_finish);
    buttons->addSpacing(12);
    buttons->addWidget(m_cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_stack, 1);
    layout->addWidget(line);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetMinimumSize);

    connect(m_back, &QPushButton::clicked, this, [this] { OnCommand(kIdBack, 0); });
    connect(m_next, &QPushButton::clicked, this, [this] { OnCommand(kIdNext, 0); });
    connect(m_finish, &QPushButton::clicked, this, [this] { OnCommand(kIdFinish, 0); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { OnCommand(kIdCancel, 0); });
    connect(m_help, &QPushButton::clicked, this, [this] { OnCommand(kIdHelp, 0); });

    // The wizard never stands in the way of a log-off or shutdown: the request
    // is agreed to (nothing cancelled) and nothing is saved.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::commitDataRequest, this, [](QSessionManager&) {});
        connect(app, &QGuiApplication::saveStateRequest, this, [](QSessionManager&) {});
    }
}

CMyPropSheet::~CMyPropSheet()
{
    // The pages belong to whoever made them (the application object deletes
    // them after the sheet). Only the pages still alive are in the stack: one
    // deleted before the sheet has taken itself out already.
    while (QWidget* page = m_stack->widget(0)) {
        m_stack->removeWidget(page);
        page->setParent(nullptr);
    }
}

void CMyPropSheet::AddPage(CPropertyPage* page)
{
    m_pages.push_back(page);
    m_stack->addWidget(page);
}

void CMyPropSheet::AddPages(CLanguageSel* language, CPropertyPage* port, CPropertyPage* network,
                            CPropertyPage* usb)
{
    for (CPropertyPage* page : { static_cast<CPropertyPage*>(language), port, network, usb })
        AddPage(page);
    m_pLanguagePage = language;
    m_pPortPage = port;
    m_pNetworkPage = network;
    m_pUsbPage = usb;
    if (m_pLanguagePage)
        connect(m_pLanguagePage, &CLanguageSel::languageChanged, this, &CMyPropSheet::OnLanguageChanged);
}

CPropertyPage* CMyPropSheet::activePage() const
{
    return m_active >= 0 && m_active < pageCount() ? m_pages[static_cast<std::size_t>(m_active)] : nullptr;
}

const FirmwarePackage& CMyPropSheet::firmwarePackage() const
{
    static const FirmwarePackage kEmpty;
    return m_pLanguagePage ? m_pLanguagePage->package() : kEmpty;
}

int CMyPropSheet::DoModal()
{
    if (m_active < 0)
        SetActivePage(0, +1);
    return exec();
}

void CMyPropSheet::Start()
{
    if (m_active < 0)
        SetActivePage(0, +1);
    show();
}

bool CMyPropSheet::SetActivePage(int index, int step)
{
    for (int i = index; i >= 0 && i < pageCount(); i += step) {
        CPropertyPage* page = m_pages[static_cast<std::size_t>(i)];
        page->EnsureCreated();
        if (!page->OnSetActive())
            continue;
        m_active = i;
        // The page before chose for its own buttons; this one chooses when it shows.
        m_pageDefault = nullptr;
        m_stack->setCurrentWidget(page);
        emit pageActivated(i);
        return true;
    }
    return false;
}

bool CMyPropSheet::OnCommand(int id, int notifyCode)
{
    if (id == kIdNext && notifyCode == 0) {
        // The list pages send on Next; the standard handling follows whatever
        // StartUpdate returned.
        CPropertyPage* page = activePage();
        if (page && (page == m_pNetworkPage || page == m_pUsbPage))
            page->StartUpdate();
    }
    switch (id) {
    case kIdBack:
        return SetActivePage(m_active - 1, -1);
    case kIdNext:
        return SetActivePage(m_active + 1, +1);
    case kIdFinish:
        done(QDialog::Accepted);
        return true;
    case kIdCancel:
        done(QDialog::Rejected);
        return true;
    default:
        return false;
    }
}

void CMyPropSheet::reject()
{
    // Escape and the window's close button end the wizard as Cancel does.
    OnCommand(kIdCancel, 0);
}

void CMyPropSheet::SetWizardButtons(WizardButtons buttons)
{
    QMetaObject::invokeMethod(
        this, [this, buttons] { ApplyButtons(buttons); }, Qt::QueuedConnection);
}

void CMyPropSheet::ApplyButtons(WizardButtons buttons)
{
    const bool finish = buttons == WizardButtons::Finish;
    m_back->setEnabled(buttons == WizardButtons::BackNext || buttons == WizardButtons::Back);
    m_next->setEnabled(buttons == WizardButtons::Next || buttons == WizardButtons::BackNext);
    // Finish takes the place of Next.
    m_next->setVisible(!finish);
    m_finish->setVisible(finish);
    m_finish->setEnabled(finish);
    ApplyDefaultButton();
}

void CMyPropSheet::SetDefaultButton(QPushButton* button)
{
    QMetaObject::invokeMethod(
        this,
        [this, page = QPointer<QPushButton>(button)] {
            m_pageDefault = page;
            ApplyDefaultButton();
        },
        Qt::QueuedConnection);
}

void CMyPropSheet::ApplyDefaultButton()
{
    // A page's default outlives the button requests (its activation's request
    // runs after it showed); the finished page offers only Finish.
    if (m_finish->isVisibleTo(this))
        m_finish->setDefault(true);
    else if (m_pageDefault)
        m_pageDefault->setDefault(true);
    else
        m_next->setDefault(true);
}

void CMyPropSheet::ShowBackButton(bool show)
{
    m_back->setVisible(show);
}

void CMyPropSheet::ShowCancelButton(bool show)
{
    m_cancel->setVisible(show);
}

void CMyPropSheet::HideHelpButton()
{
    m_help->hide();
}

void CMyPropSheet::SetSheetTitle(const QString& title)
{
    setWindowTitle(title);
}

void CMyPropSheet::ApplyButtonTexts(int language)
{
    // The platform's own captions, as Qt's wizard words them: the string table
    // has none for them. Qt ships no translation for some of the languages
    // (Norwegian, Swedish); they keep the English words.
    static const char* const kQtLanguages[kLanguageCount]
        = { "en", "fr", "it", "de", "es", "nl", "da", "nb", "sv", "zh_CN" };
    QTranslator qtTexts;
    if (language > 0 && language < kLanguageCount)
        (void)qtTexts.load(QStringLiteral("qtbase_") + QLatin1String(kQtLanguages[language]),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    const auto text = [&qtTexts](const char* english) {
        const QString translated = qtTexts.translate("QWizard", english);
        return translated.isEmpty() ? QString::fromLatin1(english) : translated;
    };
    m_help->setText(text("&Help"));
    m_back->setText(text("< &Back"));
    m_next->setText(text("&Next >"));
    m_finish->setText(text("&Finish"));
    m_cancel->setText(text("Cancel"));
}

void CMyPropSheet::OnLanguageChanged(int language)
{
    ApplyButtonTexts(language);
    // Every page made so far takes the new language at once, not only at its
    // next activation; the others are made in it.
    for (CPropertyPage* page : m_pages) {
        if (page != m_pLanguagePage && page->isCreated())
            page->ApplyTexts(language);
    }
}

bool CMyPropSheet::ListenForInstanceMessage(const QString& instanceName)
{
    const std::string name = instanceName.toStdString();
    m_instanceMessage = platform::registerWindowMessage(name);
    if (m_instanceMessage == 0)
        return false;
    m_instanceListener = platform::MessageListener::create(
        "prnflash", name, [this](const platform::Message& message) { OnInstanceMessage(message); });
    if (!m_instanceListener)
        return false;
    m_instanceName = instanceName;
    return true;
}

void CMyPropSheet::OnInstanceMessage(const platform::Message& message)
{
    if (message.message != m_instanceMessage
        || QString::fromStdString(message.registeredName).compare(m_instanceName, Qt::CaseInsensitive) != 0)
        return;
    const int result = BringWindowToFront(this);
    platform::debugOutput("FWDL: instance message: BringWindowToFront = " + std::to_string(result));
}

void CMyPropSheet::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    if (!m_shownLogged) {
        m_shownLogged = true;
        platform::debugOutput("FWDL: wizard shown: page " + std::to_string(m_active));
    }
}

int BringWindowToFront(QWidget* window)
{
    if (!window)
        return 0;
    if (window->isActiveWindow() && !window->isMinimized() && window->isVisible())
        return 1;
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
    return 1;
}

} // namespace wizard

#include "LanguageSel.h"

#include "ColumnFitter.h"
#include "ui_LanguageSel.h"

#include <QListView>
#include <config/AppSettings.h>
#include <resources/Texts.h>

namespace wizard {

namespace {

// Initial column widths in pixels: file name, size, release date.
constexpr int kColumnWidths[3] = { 160, 100, 180 };
constexpr int kHeadingIds[3] = { 117, 118, 119 };

} // namespace

CLanguageSel::CLanguageSel(WizardHost& host, QWidget* parent)
    : CPropertyPage(host, parent)
{
    setObjectName(QStringLiteral("languagePage"));
}

CLanguageSel::~CLanguageSel() = default;

void CLanguageSel::OnInitDialog()
{
    m_ui = std::make_unique<Ui::LanguageSel>();
    m_ui->setupUi(this);
    setObjectName(QStringLiteral("languagePage"));
    AppSettings& settings = host().settings();

    host().SetSheetTitle(LoadText(settings, 501));
    m_ui->modelNameLabel->setText(settings.m_szModelName);

    QTreeWidget* list = m_ui->firmwareList;
    list->setHeaderLabels({ QString(), QString(), QString() });
    for (int c = 0; c < 3; ++c)
        list->setColumnWidth(c, kColumnWidths[c]);

    // Each language under its own name, whatever the current language is. The
    // popup's rows are all one height: it need not measure each name (and load
    // a font for every script) before it is first opened.
    if (auto* rows = qobject_cast<QListView*>(m_ui->languageCombo->view()))
        rows->setUniformItemSizes(true);
    for (int i = 0; i < kLanguageCount; ++i)
        m_ui->languageCombo->addItem(LoadTextFor(i, 1));
    const int setting = settings.m_iLanguageSetting;
    m_ui->languageCombo->setCurrentIndex(setting >= 0 && setting < kLanguageCount ? setting : -1);
    connect(m_ui->languageCombo, &QComboBox::currentIndexChanged, this, &CLanguageSel::OnLanguageSelected);

    // The columns are fitted once, when the list is built.
    WriteTexts(settings.m_iLanguage);
    BuildFirmwareList();
}

void CLanguageSel::BuildFirmwareList()
{
    const AppSettings& settings = host().settings();
    m_package = LoadFirmwarePackage(settings.config(), settings.m_szModuleDir, settings.m_iFwCount);
    QTreeWidget* list = m_ui->firmwareList;
    list->clear();
    for (const FirmwareRow& row : m_package.rows) {
        auto* item = new QTreeWidgetItem(list);
        item->setText(0, row.FileName);
        item->setText(1, QString::number(row.size));
        item->setText(2, row.ReleaseDate);
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    }
    // Names and dates are shown whole: a column is at least as wide as its content.
    FitColumns();
}

void CLanguageSel::FitColumns()
{
    // Headings, names and dates are shown whole.
    wizard::FitColumns(m_ui->firmwareList, kColumnWidths);
}

void CLanguageSel::ApplyTexts(int language)
{
    if (!m_ui)
        return;
    WriteTexts(language);
    FitColumns();
}

void CLanguageSel::WriteTexts(int language)
{
    m_ui->modelLabel->setText(LoadTextFor(language, 102));
    m_ui->languageHint->setText(LoadTextFor(language, 108));
    m_ui->languageGroup->setTitle(LoadTextFor(language, 142));
    QTreeWidget* list = m_ui->firmwareList;
    QTreeWidgetItem* header = list->headerItem();
    for (int c = 0; c < 3; ++c)
        header->setText(c, LoadTextFor(language, kHeadingIds[c]));
    host().SetSheetTitle(LoadTextFor(language, 501));
}

void CLanguageSel::OnLanguageSelected(int position)
{
    if (position < 0 || position >= kLanguageCount)
        return;
    host().settings().m_iLanguage = position;
    ApplyTexts(position);
    emit languageChanged(position);
}

bool CLanguageSel::OnSetActive()
{
    host().SetWizardButtons(m_package.packageComplete == 1 ? WizardButtons::Next : WizardButtons::None);
    host().HideHelpButton();
    host().ShowBackButton(false);
    return true;
}

} // namespace wizard

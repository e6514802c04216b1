// Every text of the wizard's pages shows whole, in all ten languages, at the
// scale this run was started with (QT_SCALE_FACTOR; ctest runs 1 and 2). With
// PRNFLASH_SCREENSHOT_DIR set, the pages in English, German and Chinese are
// saved there as PNG files (scripts/screenshots.sh).
#include "WizardFixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTreeWidget>
#include <resources/Texts.h>

using wiztest::PackageFolder;
using wiztest::Wizard;

namespace {

// The texts of the visible widgets that do not fit their room.
QStringList cutTexts(QWidget* top)
{
    QStringList cut;
    const auto visible = [top](const QWidget* w) { return w->isVisibleTo(top) && w->width() > 0; };
    for (QLabel* label : top->findChildren<QLabel*>()) {
        if (!visible(label) || label->text().isEmpty())
            continue;
        const bool fits = label->wordWrap() ? label->heightForWidth(label->width()) <= label->height()
                                            : label->sizeHint().width() <= label->width();
        if (!fits)
            cut << QStringLiteral("%1 \"%2\"").arg(label->objectName(), label->text());
    }
    for (QAbstractButton* button : top->findChildren<QAbstractButton*>()) {
        if (visible(button) && button->sizeHint().width() > button->width())
            cut << QStringLiteral("%1 \"%2\"").arg(button->objectName(), button->text());
    }
    for (QGroupBox* group : top->findChildren<QGroupBox*>()) {
        const int title
            = group->fontMetrics().horizontalAdvance(group->title()) + 2 * group->fontMetrics().height();
        if (visible(group) && title > group->width())
            cut << QStringLiteral("%1 \"%2\"").arg(group->objectName(), group->title());
    }
    for (QComboBox* combo : top->findChildren<QComboBox*>()) {
        if (!visible(combo))
            continue;
        // Any entry may become the shown one.
        for (int i = 0; i < combo->count(); ++i) {
            QStyleOptionComboBox option;
            option.initFrom(combo);
            const QSize text(combo->fontMetrics().horizontalAdvance(combo->itemText(i)),
                             combo->fontMetrics().height());
            if (combo->style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, combo).width()
                > combo->width())
                cut << QStringLiteral("%1 \"%2\"").arg(combo->objectName(), combo->itemText(i));
        }
    }
    for (QTreeWidget* tree : top->findChildren<QTreeWidget*>()) {
        if (!visible(tree))
            continue;
        for (int c = 0; c < tree->columnCount(); ++c) {
            if (tree->header()->sectionSizeHint(c) > tree->header()->sectionSize(c))
                cut << QStringLiteral("%1 heading \"%2\"")
                           .arg(tree->objectName(), tree->headerItem()->text(c));
            for (int r = 0; r < tree->topLevelItemCount(); ++r) {
                const QString text = tree->topLevelItem(r)->text(c);
                // The text and the cell's margins on either side.
                if (tree->fontMetrics().horizontalAdvance(text) + 8 > tree->columnWidth(c))
                    cut << QStringLiteral("%1 cell \"%2\"").arg(tree->objectName(), text);
            }
        }
    }
    return cut;
}

const char* languageTag(int language)
{
    static const char* const kTags[kLanguageCount]
        = { "en", "fr", "it", "de", "es", "nl", "da", "nb", "sv", "zh" };
    return kTags[language];
}

} // namespace

class WizardScreensTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_runtime;
    QString m_shots;

private slots:
    void initTestCase()
    {
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        // The fonts a desktop here has: DejaVu for Latin, WenQuanYi Micro Hei
        // (through fontconfig's fallback) for Chinese.
        QVERIFY2(QFontDatabase::families().contains(QStringLiteral("DejaVu Sans")), "DejaVu Sans is missing");
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        m_shots = qEnvironmentVariable("PRNFLASH_SCREENSHOT_DIR");
        if (!m_shots.isEmpty())
            QVERIFY(QDir().mkpath(m_shots));
    }

    // The check itself sees a cut text, heading, cell and list entry.
    void checkSeesCutTexts()
    {
        QWidget top;
        auto* label = new QLabel(QStringLiteral("Please select the language"), &top);
        label->setObjectName(QStringLiteral("narrow"));
        label->setGeometry(0, 0, 30, 20);
        auto* wrapped = new QLabel(
            QString(200, QLatin1Char('x')).replace(QLatin1Char('x'), QStringLiteral("word ")), &top);
        wrapped->setWordWrap(true);
        wrapped->setGeometry(0, 30, 200, 20);
        auto* tree = new QTreeWidget(&top);
        tree->setHeaderLabels({ QStringLiteral("Release Date"), QString() }); // the last column stretches
        (new QTreeWidgetItem(tree))->setText(0, QStringLiteral("quillar-mx5100-main-firmware.bin"));
        tree->setColumnWidth(0, 20);
        tree->setGeometry(0, 60, 200, 100);
        auto* combo = new QComboBox(&top);
        combo->addItems({ QStringLiteral("OK"), QStringLiteral("Nederlands und noch viel mehr") });
        combo->setGeometry(0, 170, 80, 25);
        top.resize(300, 200);
        top.show();
        const QStringList cut = cutTexts(&top);
        QVERIFY2(cut.size() == 5, qPrintable(cut.join(QStringLiteral("; ")).right(200)));
    }

    void everyTextFits_data()
    {
        QTest::addColumn<int>("language");
        for (int i = 0; i < kLanguageCount; ++i)
            QTest::newRow(languageTag(i)) << i;
    }

    void everyTextFits()
    {
        QFETCH(int, language);
        PackageFolder pkg;
        pkg.write({ { QStringLiteral("quillar-mx5100-main-firmware.bin"), 1048576 },
                    { QStringLiteral("quillar-mx5100-engine.bin"), 262144 },
                    { QStringLiteral("quillar-mx5100-panel.bin"), 65536 } },
                  1, language);
        Wizard w(pkg.path());
        w.start();
        QVERIFY(QTest::qWaitForWindowExposed(&w.sheet()));
        QTRY_VERIFY(w.button("nextButton")->isEnabled());
        const QStringList pageNames = { QStringLiteral("language"), QStringLiteral("port") };
        for (int page = 0; page < pageNames.size(); ++page) {
            QCOMPARE(w.sheet().activeIndex(), page);
            QTRY_VERIFY(w.button("nextButton")->isEnabled());
            const QStringList cut = cutTexts(&w.sheet());
            QVERIFY2(cut.isEmpty(),
                     qPrintable(pageNames[page] + QStringLiteral(": ") + cut.join(QStringLiteral("; "))));
            if (!m_shots.isEmpty() && (language == 0 || language == 3 || language == 9)) {
                const QString file = QStringLiteral("%1/%2-%3.png")
                                         .arg(m_shots, pageNames[page], QLatin1String(languageTag(language)));
                QVERIFY(w.sheet().grab().save(file));
            }
            w.button("nextButton")->click();
        }
    }
};

QTEST_MAIN(WizardScreensTest)
#include "WizardScreensTest.moc"

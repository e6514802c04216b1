// Every page and dialog of the wizard shows its texts whole, in all ten
// languages, at the scale this run was started with (QT_SCALE_FACTOR; ctest
// runs 1 and 2). The real wizard is driven through its widgets on the virtual
// printer LAN (lab/lan, tests/wizard/screens.ini): the network list filled
// by a real discovery, the add-printer dialog, a refused Next, the progress
// dialog in the middle of a transfer, the cancel notice and the finished page;
// and, under umockdev-wrapper, the USB list with a simulated USB printer.
// With PRNFLASH_SCREENSHOT_DIR set, English, German and Chinese are saved
// there as PNG files (scripts/screenshots.sh).
#include "UsbTestKit.h"
#include "WizardFixture.h"

#include <NetworkList.h>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTreeWidget>
#include <UsbList.h>
#include <deque>
#include <functional>
#include <resources/Texts.h>
#include <wizard/Wizard.h>

using wiztest::PackageFolder;

namespace {

// The room a window's title bar gives its caption: the text and about three
// lines' height for the icon and the close button (as QMessageBox reckons).
int captionRoom(const QString& caption)
{
    const QFontMetrics fm(QApplication::font("QMdiSubWindowTitleBar"));
    return fm.horizontalAdvance(caption) + 3 * fm.height();
}

// The texts of the visible widgets of `top` (and its caption, when it is a
// window) that do not fit their room.
QStringList cutTexts(QWidget* top)
{
    QStringList cut;
    const auto visible = [top](const QWidget* w) { return w->isVisibleTo(top) && w->width() > 0; };
    if (top->isWindow() && !top->windowTitle().isEmpty() && captionRoom(top->windowTitle()) > top->width())
        cut << QStringLiteral("%1 caption \"%2\"").arg(top->objectName(), top->windowTitle());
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
            // The widest cell as the view draws it: text, margins, check box.
            const QAbstractItemView* view = tree; // (the tree view's own measure, public here)
            if (tree->topLevelItemCount() > 0 && view->sizeHintForColumn(c) > tree->columnWidth(c)) {
                QString widest;
                for (int r = 0; r < tree->topLevelItemCount(); ++r) {
                    const QString text = tree->topLevelItem(r)->text(c);
                    if (text.size() > widest.size())
                        widest = text;
                }
                cut << QStringLiteral("%1 column %2 \"%3\"").arg(tree->objectName()).arg(c).arg(widest);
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

QString env(const char* name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

QWidget* visibleTopLevel(const QString& objectName)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == objectName)
            return w;
    return nullptr;
}

QMessageBox* visibleMessageBox()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            return box;
    return nullptr;
}

// Acts on the modal windows a click opens, from a timer of the event loop that
// runs them: each step waits for its window, then acts on it (and closes it).
class ModalSteps : public QObject
{
public:
    ModalSteps()
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, &ModalSteps::tick);
        m_timer.start();
    }
    void add(const QString& what, std::function<QWidget*()> ready, std::function<void(QWidget&)> act)
    {
        if (m_steps.empty())
            m_waiting.start();
        m_steps.push_back({ what, std::move(ready), std::move(act) });
    }
    bool idle() const { return m_steps.empty(); }
    QStringList errors;

private:
    struct Step
    {
        QString what;
        std::function<QWidget*()> ready;
        std::function<void(QWidget&)> act;
    };
    void tick()
    {
        if (m_steps.empty() || m_acting)
            return;
        if (QWidget* w = m_steps.front().ready()) {
            const Step step = std::move(m_steps.front());
            m_steps.pop_front();
            m_waiting.start();
            m_acting = true;
            step.act(*w);
            m_acting = false;
        } else if (m_waiting.elapsed() > 60000) {
            errors << QStringLiteral("no %1 within 60 s").arg(m_steps.front().what);
            m_steps.clear();
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
        }
    }
    std::deque<Step> m_steps;
    QTimer m_timer;
    QElapsedTimer m_waiting;
    bool m_acting = false;
};

// A package folder: prnflash.cfg for the lab's printers (one discovery pass)
// and three firmware images, the first half of the package.
class ScreensPackage
{
public:
    explicit ScreensPackage(int language)
    {
        static const int kSizes[3] = { 600000, 400000, 200000 };
        QString cfg = QStringLiteral(
                          "[General]\nEncoding=0\nModelName=Quillar MX-5100\nModuleName=MX-5100\nVID=2F1A\n"
                          "PID=0051\nLanguage=%1\nSysOIDCnt=1\nSysOID0=1.3.6.1.4.1.32473.1.2\nFwCount=3\n"
                          "[Optional]\nPktCount=1\nPktInterval=0\nWaitingTime=800\nRepeatCnt=0\n"
                          "[Granted]\nS00*=1\n")
                          .arg(language);
        static const char* const kNames[3]
            = { "quillar-mx5100-main.bin", "quillar-mx5100-engine.bin", "quillar-mx5100-panel.bin" };
        for (int i = 0; i < 3; ++i) {
            cfg += QStringLiteral("[Fw%1]\nFileName=%2\nReleaseDate=2026-11-%3\n")
                       .arg(i)
                       .arg(QLatin1String(kNames[i]))
                       .arg(20 + i);
            QProcess gen;
            gen.start(QCoreApplication::applicationDirPath() + QStringLiteral("/prnfwgen"),
                      { m_folder.path() + QLatin1Char('/') + QLatin1String(kNames[i]),
                        QString::number(kSizes[i]), QString::number(i + 1) });
            gen.waitForFinished(10000);
        }
        m_folder.writeRaw(QStringLiteral("prnflash.cfg"), cfg.toUtf8());
    }
    const QString& path() const { return m_folder.path(); }

private:
    PackageFolder m_folder;
};

// A package folder for the simulated USB printer's vendor, product and model.
class UsbPackage
{
public:
    explicit UsbPackage(int language)
    {
        QString cfg = QStringLiteral("[General]\nEncoding=0\nModelName=Quillar MX-5100\nModuleName=MV-5100\n"
                                     "VID=1209\nPID=0001\nMDLCnt=1\nMDL0=MV-5100\nLanguage=%1\nFwCount=2\n"
                                     "[Granted]\nS00*=1\n")
                          .arg(language);
        static const char* const kNames[2] = { "quillar-mx5100-main.bin", "quillar-mx5100-engine.bin" };
        for (int i = 0; i < 2; ++i) {
            cfg += QStringLiteral("[Fw%1]\nFileName=%2\nReleaseDate=2026-11-%3\n")
                       .arg(i)
                       .arg(QLatin1String(kNames[i]))
                       .arg(20 + i);
            m_folder.writeRaw(QLatin1String(kNames[i]), QByteArray(100000, 'x'));
        }
        m_folder.writeRaw(QStringLiteral("prnflash.cfg"), cfg.toUtf8());
    }
    const QString& path() const { return m_folder.path(); }

private:
    PackageFolder m_folder;
};

// The wizard as the program builds it, with the libraries bound (and
// unloaded after the wizard has gone).
struct RealWizard
{
    explicit RealWizard(const QString& folder)
        : settings(wiztest::ReadSettings(folder))
    {
        libraries.Bind();
        wizard = std::make_unique<wizard::Wizard>(*settings, libraries.functions());
        sheet = &wizard->sheet();
        network = &wizard->networkPage();
        usb = &wizard->usbPage();
    }
    template<class T> T* find(const char* name) { return sheet->findChild<T*>(QLatin1String(name)); }
    QAbstractButton* button(const char* name) { return find<QAbstractButton>(name); }

    std::unique_ptr<AppSettings> settings;
    BoundLibraries libraries;
    std::unique_ptr<wizard::Wizard> wizard;
    wizard::CMyPropSheet* sheet = nullptr;
    wizard::CNetworkList* network = nullptr;
    wizard::CUSBList* usb = nullptr;
};

int rowOf(QTreeWidget* list, const QString& address)
{
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(0) == address)
            return i;
    return -1;
}

} // namespace

class WizardScreensTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_runtime;
    QString m_shots;
    int m_language = 0;
    QStringList m_cut;

    // Checks a page or dialog as it is shown now, and saves it for the
    // screenshot languages.
    void look(QWidget* top, const QString& name)
    {
        for (const QString& c : cutTexts(top))
            m_cut << name + QStringLiteral(": ") + c;
        if (m_shots.isEmpty() || (m_language != 0 && m_language != 3 && m_language != 9))
            return;
        const QString file
            = QStringLiteral("%1/%2-%3.png").arg(m_shots, name, QLatin1String(languageTag(m_language)));
        if (!top->grab().save(file, "PNG", 0))
            m_cut << QStringLiteral("cannot save ") + file;
    }

private slots:
    void initTestCase()
    {
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        // The fonts a desktop here has: DejaVu for Latin, WenQuanYi Micro Hei
        // (through fontconfig's fallback) for Chinese.
        QVERIFY2(QFontDatabase::families().contains(QStringLiteral("DejaVu Sans")), "DejaVu Sans is missing");
        QVERIFY2(QFontDatabase::families().contains(QStringLiteral("WenQuanYi Micro Hei")),
                 "WenQuanYi Micro Hei is missing");
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        m_shots = qEnvironmentVariable("PRNFLASH_SCREENSHOT_DIR");
        if (!m_shots.isEmpty())
            QVERIFY(QDir().mkpath(m_shots));
    }

    // The check itself sees a cut text, caption, heading, cell and list entry.
    void checkSeesCutTexts()
    {
        QWidget top;
        top.setWindowTitle(QStringLiteral("A caption far longer than this small window is wide"));
        auto* label = new QLabel(QStringLiteral("Please select the language"), &top);
        label->setObjectName(QStringLiteral("narrow"));
        label->setGeometry(0, 0, 30, 20);
        auto* wrapped = new QLabel(
            QString(200, QLatin1Char('x')).replace(QLatin1Char('x'), QStringLiteral("word ")), &top);
        wrapped->setWordWrap(true);
        wrapped->setGeometry(0, 30, 200, 20);
        auto* tree = new QTreeWidget(&top);
        tree->setHeaderLabels({ QStringLiteral("Release Date"), QStringLiteral("Name"), QString() });
        auto* item = new QTreeWidgetItem(tree);
        item->setText(0, QStringLiteral("quillar-mx5100-main-firmware.bin"));
        // Wide enough for the text alone, not for the text and its check box.
        item->setText(1, QStringLiteral("Sales floor"));
        item->setCheckState(1, Qt::Checked);
        tree->setColumnWidth(0, 20);
        tree->setColumnWidth(1, tree->fontMetrics().horizontalAdvance(item->text(1)) + 8);
        tree->setGeometry(0, 60, 280, 100);
        auto* combo = new QComboBox(&top);
        combo->addItems({ QStringLiteral("OK"), QStringLiteral("Nederlands und noch viel mehr") });
        combo->setGeometry(0, 170, 80, 25);
        top.resize(300, 200);
        top.show();
        const QStringList cut = cutTexts(&top);
        QVERIFY2(cut.size() == 7, qPrintable(cut.join(QStringLiteral("; ")).right(300)));
    }

    void everyPageAndDialog_data()
    {
        QTest::addColumn<int>("language");
        for (int i = 0; i < kLanguageCount; ++i)
            QTest::newRow(languageTag(i)) << i;
    }

    void everyPageAndDialog()
    {
        if (env("PRNLAB") != QLatin1String("1"))
            QSKIP("runs on the printer LAN (lab/lan; ctest and scripts/screenshots.sh start it)");
        QFETCH(int, language);
        m_language = language;
        m_cut.clear();
        ScreensPackage package(language);
        RealWizard w(package.path());
        ModalSteps steps;
        w.sheet->Start();
        QVERIFY(QTest::qWaitForWindowExposed(w.sheet));
        QAbstractButton* next = w.button("nextButton");

        QTRY_VERIFY(next->isEnabled());
        look(w.sheet, QStringLiteral("language"));
        next->click();
        QCOMPARE(w.sheet->activeIndex(), 1);
        look(w.sheet, QStringLiteral("port"));
        next->click();

        // The network list, filled by discovery: IPv6 rows, then IPv4 rows.
        QCOMPARE(w.sheet->activeIndex(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(!w.network->isBusy(), 30000);
        auto* list = w.find<QTreeWidget>("printerList");
        QCOMPARE(list->topLevelItemCount(), 6);
        const QStringList v4 = env("PRNLAB_IPV4").split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QCOMPARE(v4.size(), 3);
        const int sales = rowOf(list, v4[0]);
        const int printRoom = rowOf(list, v4[1]);
        QVERIFY(sales >= 3 && printRoom >= 3);
        list->topLevelItem(sales)->setCheckState(0, Qt::Checked);
        QTRY_VERIFY(next->isEnabled());
        look(w.sheet, QStringLiteral("network"));

        const auto clickIn = [](QWidget& window, const char* name) {
            window.findChild<QAbstractButton*>(QLatin1String(name))->click();
        };
        const auto answerBox = [this](const QString& name) {
            return [this, name](QWidget& box) {
                look(&box, name);
                static_cast<QMessageBox&>(box).button(QMessageBox::Ok)->click();
            };
        };

        steps.add(
            QStringLiteral("add-printer dialog"),
            [] { return visibleTopLevel(QStringLiteral("AddNetworkPrinter")); },
            [&](QWidget& dialog) {
                look(&dialog, QStringLiteral("add"));
                clickIn(dialog, "cancelButton");
            });
        w.find<QAbstractButton>("addButton")->click();
        QVERIFY(steps.idle());

        // Next with a printer that is not ready ticked is refused.
        list->topLevelItem(printRoom)->setCheckState(0, Qt::Checked);
        steps.add(
            QStringLiteral("refusal"), [] { return visibleMessageBox(); },
            answerBox(QStringLiteral("refused")));
        next->click();
        QVERIFY(steps.idle());
        QVERIFY(!w.network->isFinished());
        list->topLevelItem(printRoom)->setCheckState(0, Qt::Unchecked);

        // The progress dialog in the middle of the first printer, cancelled there.
        steps.add(
            QStringLiteral("progress dialog half way"),
            [] {
                QWidget* d = visibleTopLevel(QStringLiteral("DownloadProgress"));
                if (!d || d->findChild<QProgressBar*>(QStringLiteral("progressBar"))->value() < 30
                    || d->findChild<QLabel*>(QStringLiteral("printerLabel"))->text().isEmpty())
                    return static_cast<QWidget*>(nullptr);
                return d;
            },
            [&](QWidget& dialog) {
                look(&dialog, QStringLiteral("progress"));
                clickIn(dialog, "cancelButton");
            });
        steps.add(
            QStringLiteral("cancel notice"), [] { return visibleMessageBox(); },
            answerBox(QStringLiteral("cancelled")));
        next->click();
        QVERIFY2(steps.errors.isEmpty(), qPrintable(steps.errors.join(QStringLiteral("; "))));
        QVERIFY(steps.idle());
        QVERIFY(w.network->isFinished());
        QTRY_VERIFY(w.button("finishButton")->isVisible());
        look(w.sheet, QStringLiteral("finished"));

        QVERIFY2(m_cut.isEmpty(), qPrintable(m_cut.join(QStringLiteral("; "))));
    }

    // Back, Next, Finish and Cancel in Qt's own words for the language the
    // configuration names, and again for each language chosen on the language
    // page; in English where Qt has no translation (Swedish).
    void standardButtonsInTheUserLanguage()
    {
        const QStringList english = { QStringLiteral("< &Back"), QStringLiteral("&Next >"),
                                      QStringLiteral("&Finish"), QStringLiteral("Cancel") };
        const QStringList german = { QStringLiteral("< &Zurück"), QStringLiteral("&Weiter >"),
                                     QStringLiteral("Ab&schließen"), QStringLiteral("Abbrechen") };
        const QStringList chinese = { QStringLiteral("< 上一步(&B)"), QStringLiteral("下一步(&N) >"),
                                      QStringLiteral("完成(&F)"), QStringLiteral("取消") };
        PackageFolder package;
        package.write({ { QStringLiteral("fw.bin"), 100 } }, 1, 3);
        RealWizard w(package.path());
        const auto texts = [&w] {
            QStringList t;
            for (const char* name : { "backButton", "nextButton", "finishButton", "cancelButton" })
                t << w.button(name)->text();
            return t;
        };
        QCOMPARE(texts(), german);
        w.sheet->Start();
        QVERIFY(QTest::qWaitForWindowExposed(w.sheet));
        auto* combo = w.find<QComboBox>("languageCombo");
        const std::pair<int, QStringList> choices[]
            = { { 9, chinese }, { 8, english }, { 3, german }, { 0, english } };
        for (const auto& [language, expected] : choices) {
            combo->setCurrentIndex(language);
            QCOMPARE(texts(), expected);
        }
    }

    // Enter on the network list refreshes it while nothing is ticked (Refresh
    // is the sheet's default button once the page shows, and stays so after
    // the button request its activation queued), and is Next's once a
    // printer is ticked.
    void enterOnTheNetworkList()
    {
        if (env("PRNLAB") != QLatin1String("1"))
            QSKIP("runs on the printer LAN (lab/lan; ctest and scripts/screenshots.sh start it)");
        ScreensPackage package(0);
        RealWizard w(package.path());
        w.sheet->Start();
        QVERIFY(QTest::qWaitForWindowExposed(w.sheet));
        QAbstractButton* next = w.button("nextButton");
        QTRY_VERIFY(next->isEnabled());
        next->click();
        next->click();
        QCOMPARE(w.sheet->activeIndex(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(!w.network->isBusy(), 30000);
        auto* list = w.find<QTreeWidget>("printerList");
        QCOMPARE(list->topLevelItemCount(), 6);
        auto* refresh = w.find<QPushButton>("refreshButton");
        QVERIFY(refresh->isDefault());

        // The key goes where a person's would: to the widget with the focus.
        const auto pressEnter = [&w] {
            QWidget* focus = w.sheet->focusWidget();
            QTest::keyClick(focus ? focus : w.sheet, Qt::Key_Return);
        };
        QSignalSpy busy(w.network, &wizard::CNetworkList::busyChanged);
        pressEnter();
        QVERIFY2(!busy.isEmpty() && busy.first().first().toBool(), "Enter did not start a refresh");
        QTRY_VERIFY_WITH_TIMEOUT(!w.network->isBusy(), 30000);
        QCOMPARE(list->topLevelItemCount(), 6);

        list->topLevelItem(0)->setCheckState(0, Qt::Checked);
        QTRY_VERIFY(next->isEnabled());
        QVERIFY(static_cast<QPushButton*>(next)->isDefault());
        QVERIFY(!refresh->isDefault());
    }

    void usbPage_data() { everyPageAndDialog_data(); }

    // The USB list with one simulated printer, ticked.
    void usbPage()
    {
        if (!prnusbsim::UsbSimulator::preloadActive())
            QSKIP("runs under umockdev-wrapper (ctest and scripts/screenshots.sh start it)");
        QFETCH(int, language);
        m_language = language;
        m_cut.clear();
        auto printer = usbtest::printer("desk", "MV-5100");
        printer.serial = "QU0004711";
        printer.usbName = "Front desk MX-5100";
        printer.printer.fwVersion = "01.00.07";
        usbtest::SimulatedPrinters sim({ printer });
        UsbPackage package(language);
        RealWizard w(package.path());
        w.sheet->Start();
        QVERIFY(QTest::qWaitForWindowExposed(w.sheet));
        QAbstractButton* next = w.button("nextButton");
        QTRY_VERIFY(next->isEnabled());
        next->click();
        w.find<QRadioButton>("usbRadio")->click();
        next->click();
        QCOMPARE(w.sheet->activeIndex(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(!w.usb->isBusy(), 30000);
        auto* list = w.usb->findChild<QTreeWidget*>(QStringLiteral("printerList"));
        QCOMPARE(list->topLevelItemCount(), 1);
        list->topLevelItem(0)->setCheckState(0, Qt::Checked);
        QTRY_VERIFY(next->isEnabled());
        look(w.sheet, QStringLiteral("usb"));
        QVERIFY2(m_cut.isEmpty(), qPrintable(m_cut.join(QStringLiteral("; "))));
    }
};

QTEST_MAIN(WizardScreensTest)
#include "WizardScreensTest.moc"

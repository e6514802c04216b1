// The USB side of the wizard driven through its real widgets, offscreen:
// simulated USB printers hosted in this process (it runs under
// umockdev-wrapper), the real libprndev and libprnusb bound by name, and a
// private print scheduler whose queues tie the printers to their port locks.
#include "DownloadProgress.h"
#include "LanguageSel.h"
#include "ModalDriver.h"
#include "MyPropSheet.h"
#include "NetworkList.h"
#include "PortSelection.h"
#include "PrivateCups.h"
#include "StandInHost.h"
#include "StderrCapture.h"
#include "UsbList.h"
#include "UsbTestKit.h"

#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest>
#include <fstream>

using wizard::CUSBList;

namespace {

const std::string kDriver = "Quillar K480nf Color MFP";

// The serial numbers the scheduler has queues for (so their ports are locked).
const char* const kQueued[] = { "QU0000001", "QU0000002" };

std::string uriOf(const std::string& serial)
{
    return "usb://Morvath/MV-5100?serial=" + serial;
}

testsupport::PrivateCups* g_cups = nullptr;

// A package folder: prnflash.cfg for the simulated printers' vendor, product
// and model, and firmware images the simulator takes apart.
class Package
{
public:
    // `fwSections`: extra lines per [Fw<n>] section (its FileName is added).
    explicit Package(const QStringList& fwSections, const QString& extraGeneral = {})
    {
        QString cfg = QStringLiteral("[General]\n%1Encoding=0\nModuleName=MV-5100\nVID=1209\nPID=0001\n"
                                     "MDLCnt=1\nMDL0=MV-5100\nFwCount=%2\n[Granted]\nS00*=1\n")
                          .arg(extraGeneral)
                          .arg(fwSections.size());
        for (int i = 0; i < fwSections.size(); ++i) {
            const QString name = QStringLiteral("fw%1.bin").arg(i);
            cfg += QStringLiteral("[Fw%1]\nFileName=%2\n%3\n").arg(i).arg(name, fwSections[i]);
            const auto image = usbtest::firmwareImage(20000 + 5000 * size_t(i), uint8_t(i + 1));
            std::ofstream(m_dir.filePath(name).toStdString(), std::ios::binary)
                .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        }
        QFile file(m_dir.filePath(QStringLiteral("prnflash.cfg")));
        file.open(QIODevice::WriteOnly);
        file.write(cfg.toUtf8());
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// The stand-in sheet with the test's scheduler and lock folder.
class UsbHost : public StandInHost
{
public:
    explicit UsbHost(const QString& folder)
        : StandInHost(folder)
    {
        m_portChoice = wizard::kPortUsb;
    }
    UsbPortContext usbPortContext() const override
    {
        return UsbPortContext { bound(), g_cups->server(), m_locks.path().toStdString() };
    }
    QTemporaryDir m_locks;
};

prnusbsim::UsbPrinterSettings simPrinter(const std::string& name, const std::string& serial,
                                         const std::string& model = "MV-5100")
{
    auto p = usbtest::printer(name, model);
    p.serial = serial;
    p.usbName = "Desk " + name;
    p.printer.fwVersion = "01.02.03";
    p.printer.newVersion = "01.02.09";
    return p;
}

QStringList fileLines(const std::string& log)
{
    QStringList out;
    for (const QString& line : QString::fromStdString(log).split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("file ")))
            out << line;
    return out;
}

} // namespace

class WizardUsbTest : public QObject
{
    Q_OBJECT

private:
    // The page on its stand-in sheet, shown; activated when asked.
    struct Page
    {
        explicit Page(const Package& package, bool activate = true)
            : host(package.path())
            , page(new CUSBList(host, &host.m_window))
        {
            page->EnsureCreated(); // as the sheet makes a page before its activation
            host.m_window.show();
            page->resize(host.m_window.size());
            page->show();
            if (activate)
                page->OnSetActive();
        }
        QTreeWidget* list() const { return page->findChild<QTreeWidget*>(QStringLiteral("printerList")); }
        int rows() const { return list()->topLevelItemCount(); }
        QString cell(int row, int column) const { return list()->topLevelItem(row)->text(column); }
        void tick(int row) { list()->topLevelItem(row)->setCheckState(0, Qt::Checked); }
        QString text(int id) { return LoadText(host.settings(), id); }
        bool waitIdle(int ms = 30000) const
        {
            return QTest::qWaitFor([this] { return !page->isBusy(); }, ms);
        }
        // The port lock of a listed printer, as another user would try it.
        bool portBusy(int row)
        {
            char path[260] = {};
            host.bound().DUGetDevicePath(path, page->record(row)->deviceNumber);
            PortLock lock;
            return LockPrinterPort(host.usbPortContext(), path, lock) != 0;
        }

        UsbHost host;
        CUSBList* page; // owned by the sheet window
    };

private slots:
    void initTestCase()
    {
        if (!prnusbsim::UsbSimulator::preloadActive())
            QSKIP("runs under umockdev-wrapper (see CMakeLists.txt)");
        if (!testsupport::PrivateCups::available())
            QSKIP("cupsd is not installed");
        g_cups = new testsupport::PrivateCups;
        for (const char* serial : kQueued)
            g_cups->addQueueWithModel(std::string("q-") + serial, uriOf(serial), kDriver);
        qputenv("CUPS_SERVER", QByteArray::fromStdString(g_cups->server()));
    }
    void cleanupTestCase()
    {
        delete g_cups;
        g_cups = nullptr;
    }

    // No printer: an empty list, no message, Back only. One printer (and one
    // of another model, not listed): its columns from the queries, the window
    // alive meanwhile. Two: both listed, the message once per refresh, the
    // list locked.
    void listingAndTheOnePrinterRule()
    {
        Package package({ QString() });
        {
            usbtest::SimulatedPrinters sim({ simPrinter("other", "QU0000009", "MV-9000") });
            Page p(package, false);
            ModalDriver driver;
            p.page->OnSetActive();
            QVERIFY(p.waitIdle());
            QCOMPARE(p.rows(), 0);
            QVERIFY(driver.boxes.empty());
            QCOMPARE(p.host.m_buttons, wizard::WizardButtons::Back);
        }
        {
            usbtest::SimulatedPrinters sim(
                { simPrinter("one", kQueued[0]), simPrinter("other", "QU0000009", "MV-9000") });
            Page p(package, false);
            ModalDriver driver;
            QSignalSpy refreshed(p.page, &CUSBList::refreshed);
            p.page->OnSetActive();
            QVERIFY(p.page->isBusy());
            QCOMPARE(QApplication::overrideCursor() ? QApplication::overrideCursor()->shape()
                                                    : Qt::ArrowCursor,
                     Qt::WaitCursor);
            QVERIFY(refreshed.wait(30000));
            QVERIFY(!QApplication::overrideCursor());
            QCOMPARE(p.rows(), 1);
            QCOMPARE(p.cell(0, 0), QString::fromLatin1(kQueued[0]));
            QCOMPARE(p.cell(0, 1), QStringLiteral("Desk one"));
            QCOMPARE(p.cell(0, 2), QStringLiteral("01.02.03"));
            QCOMPARE(p.cell(0, 3), p.text(120)); // "Not complete": ready for an update
            const wizard::UsbPrinterRecord* r = p.page->record(0);
            QCOMPARE(QByteArray(r->variantCode), QByteArray("JP01"));
            QCOMPARE(int(r->deviceNumber), 1 * 256 + sim.sim().printers()[0].address);
            QVERIFY(QByteArray(r->deviceId).startsWith("MFG:Morvath;MDL:MV-5100;STS:"));
            QCOMPARE(r->transferResult, 1);
            QVERIFY(driver.boxes.empty());
            QVERIFY(p.list()->isEnabled());
            QCOMPARE(p.list()->currentItem(), p.list()->topLevelItem(0));
            QCOMPARE(p.list()->selectedItems().size(), 0);
            QCOMPARE(p.host.m_buttons, wizard::WizardButtons::Back);
            p.tick(0);
            QCOMPARE(p.host.m_buttons, wizard::WizardButtons::BackNext);
            // The queries gave their channel and port lock back.
            QVERIFY(!p.portBusy(0));
            // Back and Next again: a new enumeration, the check mark gone.
            p.page->OnSetActive();
            QVERIFY(p.waitIdle());
            QCOMPARE(p.rows(), 1);
            QCOMPARE(p.list()->topLevelItem(0)->checkState(0), Qt::Unchecked);
            QCOMPARE(p.host.m_buttons, wizard::WizardButtons::Back);
        }
        {
            usbtest::SimulatedPrinters sim({ simPrinter("one", kQueued[0]), simPrinter("two", kQueued[1]) });
            Page p(package, false);
            ModalDriver driver;
            p.page->OnSetActive();
            QVERIFY(p.waitIdle());
            QCOMPARE(p.rows(), 2);
            QCOMPARE(p.cell(0, 0), QString::fromLatin1(kQueued[0]));
            QCOMPARE(p.cell(1, 0), QString::fromLatin1(kQueued[1]));
            QCOMPARE(driver.boxes.size(), size_t(1));
            QCOMPARE(driver.boxes[0].text, p.text(909));
            QCOMPARE(driver.boxes[0].title, p.text(900));
            QCOMPARE(driver.boxes[0].icon, QMessageBox::Critical);
            QVERIFY(!p.list()->isEnabled());
            // Every Refresh says it again.
            QTest::mouseClick(p.page->findChild<QPushButton*>(QStringLiteral("refreshButton")),
                              Qt::LeftButton);
            QVERIFY(p.waitIdle());
            QCOMPARE(driver.boxes.size(), size_t(2));
            QVERIFY(!p.list()->isEnabled());
            QCOMPARE(p.host.m_buttons, wizard::WizardButtons::Back);
        }
    }

    // A printer in state 130 or 8 is listed with its status word only: no
    // device query reaches it.
    void statesWithoutQueries()
    {
        Package package({ QString() });
        for (const int state : { 130, 8 }) {
            auto printer = simPrinter("one", kQueued[0]);
            printer.printer.state = uint8_t(state);
            usbtest::SimulatedPrinters sim({ printer });
            Page p(package);
            QVERIFY(p.waitIdle());
            QCOMPARE(p.rows(), 1);
            for (int c = 0; c < 3; ++c)
                QCOMPARE(p.cell(0, c), QString());
            QCOMPARE(p.cell(0, 3), p.text(122));
            QCOMPARE(int(p.page->record(0)->printer_state), state);
            QVERIFY2(sim.log("one").find("query ") == std::string::npos, sim.log("one").c_str());
        }
    }

    // Next with a printer whose state is not granted: the message, nothing sent.
    void readinessRefused()
    {
        Package package({ QString() });
        auto printer = simPrinter("one", kQueued[0]);
        printer.printer.state = 4;
        printer.printer.errorClass = 3;
        printer.printer.errorCode = 17;
        usbtest::SimulatedPrinters sim({ printer });
        Page p(package);
        QVERIFY(p.waitIdle());
        QCOMPARE(p.cell(0, 3), p.text(122));
        p.tick(0);
        ModalDriver driver;
        QVERIFY(!p.page->StartUpdate());
        QCOMPARE(driver.boxes.size(), size_t(1));
        QCOMPARE(driver.boxes[0].text, p.text(910));
        QCOMPARE(driver.boxes[0].title, p.text(900));
        QVERIFY(!p.page->isFinished());
        QVERIFY(fileLines(sim.log("one")).isEmpty());
    }

    // The port lock held by someone else when the transfer starts: the
    // readiness error, the printer failed, nothing sent.
    void portBusyAtTheTransfer()
    {
        Package package({ QString() });
        usbtest::SimulatedPrinters sim({ simPrinter("one", kQueued[0]) });
        Page p(package);
        QVERIFY(p.waitIdle());
        p.tick(0);
        char path[260] = {};
        p.host.bound().DUGetDevicePath(path, p.page->record(0)->deviceNumber);
        PortLock held;
        QCOMPARE(LockPrinterPort(p.host.usbPortContext(), path, held), 0);
        QVERIFY(held);
        ModalDriver driver;
        QVERIFY(p.page->StartUpdate());
        QCOMPARE(driver.boxes.size(), size_t(1));
        QCOMPARE(driver.boxes[0].text, p.text(912));
        QCOMPARE(p.page->record(0)->transferResult, 2);
        QVERIFY(fileLines(sim.log("one")).isEmpty());
    }

    // A single printer whose queries fail (no serial number) is still the
    // one the polling finds.
    void pollingFindsTheSinglePrinterWithoutSerial()
    {
        Package package({ QString() });
        auto printer = simPrinter("one", kQueued[0]);
        printer.faults.queryStatus = true;
        usbtest::SimulatedPrinters sim({ printer });
        Page p(package);
        QVERIFY(p.waitIdle());
        QCOMPARE(p.cell(0, 0), QString());
        QCOMPARE(p.cell(0, 3), p.text(120));
        p.tick(0);
        ModalDriver driver;
        QVERIFY(p.page->StartUpdate());
        QVERIFY(driver.boxes.empty());
        QCOMPARE(p.page->record(0)->transferResult, 0);
        QTRY_COMPARE_WITH_TIMEOUT(p.cell(0, 3), p.text(123), 15000);
    }

    // Two files, the first with a sub-command: the bar moves, the port is
    // locked for the whole transfer, one debug line; the finished page polls
    // 2 s after the sending and then every 3 s, shows "Completed" with the new
    // version, and "Not Ready" once the printer is unplugged.
    void fullUpdateAndPolling()
    {
        Package package({ QStringLiteral("SubCmdCnt=1\nCmd0=1B 45"), QString() });
        usbtest::SimulatedPrinters sim({ simPrinter("one", kQueued[0]) });
        Page p(package);
        QVERIFY(p.waitIdle());
        p.tick(0);
        ModalDriver driver;
        bool lockedWhileSending = false;
        driver.cancelWhen = [&](const QString&, int position) {
            if (position > 0 && position < 95 && !lockedWhileSending)
                lockedWhileSending = p.portBusy(0);
            return false;
        };
        QSignalSpy polled(p.page, &CUSBList::polled);
        StderrCapture debug;
        QVERIFY(p.page->StartUpdate());
        QElapsedTimer sinceSending;
        sinceSending.start();
        const QString debugLines = debug.text();
        QVERIFY(driver.boxes.empty());
        QVERIFY(lockedWhileSending);
        QVERIFY(!p.portBusy(0));
        QCOMPARE(p.page->record(0)->transferResult, 0);
        QCOMPARE(driver.printerLines, (std::vector<QString> { p.text(207) + QStringLiteral(" Desk one") }));
        QVERIFY(std::any_of(driver.positions.begin(), driver.positions.end(),
                            [](int v) { return v > 0 && v < 95; }));
        QCOMPARE(driver.positions.back(), 100);
        const QStringList files = fileLines(sim.log("one"));
        QCOMPARE(files.size(), 2);
        QVERIFY2(files[0].contains(QLatin1String("trailer=AA5555AA subcmd=1B45")), qPrintable(files[0]));
        QVERIFY2(files[1].contains(QLatin1String("trailer=00000000 subcmd=-")), qPrintable(files[1]));
        QCOMPARE(debugLines.count(QLatin1String("FWDL: Update ")), 1);
        QVERIFY2(debugLines.contains(
                     QStringLiteral("FWDL: Update %1 \"Desk one\": transferResult = 0 (updated) at ")
                         .arg(QString::fromLatin1(kQueued[0]))),
                 qPrintable(debugLines));

        // Finished: texts 202 and 203, Finish only, no Cancel, Refresh and the list off.
        QVERIFY(p.page->isFinished());
        QCOMPARE(p.page->findChild<QLabel*>(QStringLiteral("hintLabel"))->text(), p.text(202));
        QCOMPARE(p.page->findChild<QLabel*>(QStringLiteral("nextStepLabel"))->text(), p.text(203));
        QCOMPARE(p.host.m_buttons, wizard::WizardButtons::Finish);
        QVERIFY(!p.host.m_cancelShown);
        QVERIFY(!p.page->findChild<QPushButton*>(QStringLiteral("refreshButton"))->isEnabled());
        QVERIFY(!p.list()->isEnabled());
        QVERIFY(p.page->OnSetActive());
        QVERIFY(!p.page->isBusy());

        // Ticks at 2000 ms and 5000 ms after the sending; each poll's own
        // enumeration comes on top. Qt's coarse timers may fire up to 5 %
        // early, each of the two.
        QVERIFY(polled.wait(10000));
        const qint64 first = sinceSending.elapsed();
        QVERIFY2(first >= 1900 && first < 4750, qPrintable(QString::number(first)));
        QVERIFY(polled.wait(10000));
        const qint64 second = sinceSending.elapsed();
        QVERIFY2(second >= 4750 && second < 8000, qPrintable(QString::number(second)));
        QTRY_COMPARE_WITH_TIMEOUT(p.cell(0, 3), p.text(123), 15000); // "Completed"
        QCOMPARE(p.cell(0, 2), QStringLiteral("01.02.09"));

        sim.sim().unplug("one");
        QTRY_COMPARE_WITH_TIMEOUT(p.cell(0, 3), p.text(122), 15000);
        QCOMPARE(p.cell(0, 2), QString());
    }

    // The channel stalls in the second of three files: the printer is
    // abandoned with the error naming its serial number, marked failed, its
    // lock given back; the third file never goes out.
    void channelFailureOnSecondOfThree()
    {
        Package package({ QString(), QString(), QString() });
        auto printer = simPrinter("one", kQueued[0]);
        printer.faults.writeFailAfter = 20004 + 10000;
        usbtest::SimulatedPrinters sim({ printer });
        Page p(package);
        QVERIFY(p.waitIdle());
        p.tick(0);
        ModalDriver driver;
        StderrCapture debug;
        QVERIFY(p.page->StartUpdate());
        QCOMPARE(driver.boxes.size(), size_t(1));
        QCOMPARE(driver.boxes[0].text,
                 p.text(902) + QStringLiteral("\n\t") + QString::fromLatin1(kQueued[0]));
        QCOMPARE(driver.boxes[0].title, p.text(900));
        QCOMPARE(p.page->record(0)->transferResult, 2);
        const QStringList files = fileLines(sim.log("one"));
        QVERIFY2(files.size() >= 1 && files[0].contains(QLatin1String("trailer=AA5555AA")),
                 qPrintable(files.join('\n')));
        QVERIFY2(sim.log("one").find("file 2 ") == std::string::npos, sim.log("one").c_str());
        QVERIFY(!p.portBusy(0));
        QVERIFY(debug.text().contains(QLatin1String("transferResult = 2 (abandoned)")));
        QVERIFY(driver.positions.back() < 95);
    }

    // Cancel early in a package of three files: the file under way goes out
    // given up, no sub-command and no file after it, the notice at the end.
    void cancelAfterTheFirstOfThree()
    {
        Package package({ QStringLiteral("PostDelay=3000\nSubCmdCnt=1\nCmd0=1B 45"), QString(), QString() });
        usbtest::SimulatedPrinters sim({ simPrinter("one", kQueued[0]) });
        Page p(package);
        QVERIFY(p.waitIdle());
        p.tick(0);
        ModalDriver driver;
        driver.cancelWhen = [](const QString&, int position) { return position > 0; };
        QVERIFY(p.page->StartUpdate());
        QVERIFY(driver.cancelClicked);
        QCOMPARE(driver.boxes.size(), size_t(1));
        QCOMPARE(driver.boxes[0].text, p.text(908));
        QCOMPARE(driver.boxes[0].title, p.text(907));
        // The cancel lands in the first file's data or in its pause: the file
        // under way ends given up, and nothing follows it.
        const QStringList files = fileLines(sim.log("one"));
        QVERIFY2(files.size() == 1 || files.size() == 2, qPrintable(files.join(QLatin1Char('\n'))));
        if (files.size() == 2)
            QVERIFY2(files[0].contains(QLatin1String("trailer=AA5555AA subcmd=-")), qPrintable(files[0]));
        QVERIFY2(files.back().contains(QLatin1String("trailer=FFFFFFFF subcmd=-")), qPrintable(files.back()));
        QCOMPARE(p.page->record(0)->transferResult, 1);
        QVERIFY(!p.portBusy(0));
    }

    // The printer reports 016-501 in the watch right after its first file's
    // trailer: the second file still goes out, given up; the third does not.
    void downloadErrorAfterFirstOfThree()
    {
        Package package({ QString(), QString(), QString() });
        auto printer = simPrinter("one", kQueued[0]);
        printer.printer.faults.dlErrorFile = 1;
        usbtest::SimulatedPrinters sim({ printer });
        Page p(package);
        QVERIFY(p.waitIdle());
        p.tick(0);
        ModalDriver driver;
        QVERIFY(p.page->StartUpdate());
        QCOMPARE(driver.boxes.size(), size_t(1));
        QCOMPARE(driver.boxes[0].text, p.text(902) + QStringLiteral(" 016-501"));
        QCOMPARE(driver.boxes[0].title, p.text(900));
        const QStringList files = fileLines(sim.log("one"));
        QCOMPARE(files.size(), 2);
        QVERIFY2(files[0].contains(QLatin1String("trailer=AA5555AA")), qPrintable(files[0]));
        QVERIFY2(files[1].contains(QLatin1String("trailer=FFFFFFFF")), qPrintable(files[1]));
        QCOMPARE(p.page->record(0)->transferResult, 1);
        QVERIFY(!p.portBusy(0));
    }

    // Every caption, heading and status word shows whole in each language,
    // and the access keys are there.
    void textsWholeInEveryLanguage()
    {
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        Package package({ QString() });
        auto printer = simPrinter("one", kQueued[0]);
        printer.usbName = "Front desk printer 1";
        usbtest::SimulatedPrinters sim({ printer });
        Page p(package, false);
        for (int language = 0; language < kLanguageCount; ++language) {
            p.host.settings().m_iLanguage = language;
            p.page->OnSetActive();
            QVERIFY(p.waitIdle());
            QCOMPARE(p.rows(), 1);
            // The longest status word the column takes.
            p.list()->topLevelItem(0)->setText(3, LoadTextFor(language, 120));
            QMetaObject::invokeMethod(p.page, "fitColumns");
            QStringList cut;
            for (QLabel* label : p.page->findChildren<QLabel*>()) {
                if (label->isVisibleTo(p.page) && label->heightForWidth(label->width()) > label->height())
                    cut << label->text();
            }
            auto* refresh = p.page->findChild<QPushButton*>(QStringLiteral("refreshButton"));
            if (refresh->sizeHint().width() > refresh->width())
                cut << refresh->text();
            QVERIFY2(refresh->text().contains(QLatin1Char('&')), qPrintable(refresh->text()));
            QTreeWidget* list = p.list();
            for (int c = 0; c < 4; ++c) {
                if (list->header()->sectionSizeHint(c) > list->header()->sectionSize(c))
                    cut << list->headerItem()->text(c);
                const QString text = list->topLevelItem(0)->text(c);
                if (list->fontMetrics().horizontalAdvance(text) + 8 > list->columnWidth(c))
                    cut << text
                            + QStringLiteral(" (%1 > %2)")
                                  .arg(list->fontMetrics().horizontalAdvance(text) + 8)
                                  .arg(list->columnWidth(c));
            }
            QVERIFY2(cut.isEmpty(),
                     qPrintable(QString::number(language) + QLatin1Char(' ') + cut.join("; ")));
        }
    }

    // The whole wizard as the program builds it: language page, USB chosen on
    // the port page, the USB list, Next, the transfer, Finish.
    void wizardEndToEndChoosingUsb()
    {
        Package package({ QString() });
        usbtest::SimulatedPrinters sim({ simPrinter("one", "QU0000077") }); // no queue: no lock
        AppSettings settings;
        settings.m_szModuleDir = package.path();
        settings.m_szConfigPath = package.path() + QStringLiteral("/prnflash.cfg");
        settings.ReadGeneralSettings();
        settings.ReadOptionalSettings();
        BoundLibraries libraries;
        libraries.Bind();
        wizard::CMyPropSheet sheet(settings, libraries.functions(), QStringLiteral("Firmware Upgrader"));
        wizard::CLanguageSel language(sheet);
        wizard::CPortSelection port(sheet);
        wizard::CNetworkList network(sheet);
        CUSBList usb(sheet);
        sheet.AddPages(&language, &port, &network, &usb);
        sheet.Start();
        const auto button
            = [&](const char* name) { return sheet.findChild<QAbstractButton*>(QLatin1String(name)); };
        QAbstractButton* next = button("nextButton");
        QTRY_VERIFY(next->isEnabled());
        next->click();
        QCOMPARE(sheet.activeIndex(), 1);
        sheet.findChild<QRadioButton*>(QStringLiteral("usbRadio"))->click();
        QTRY_VERIFY(next->isEnabled());
        next->click();
        QCOMPARE(sheet.activeIndex(), 3);
        QVERIFY(!network.isBusy()); // declined: no discovery
        QTRY_VERIFY_WITH_TIMEOUT(!usb.isBusy(), 30000);
        auto* list = usb.findChild<QTreeWidget*>(QStringLiteral("printerList"));
        QCOMPARE(list->topLevelItemCount(), 1);
        QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("QU0000077"));
        QTRY_VERIFY(!next->isEnabled());
        list->topLevelItem(0)->setCheckState(0, Qt::Checked);
        QTRY_VERIFY(next->isEnabled());
        ModalDriver driver;
        next->click();
        QVERIFY(driver.boxes.empty());
        QCOMPARE(usb.record(0)->transferResult, 0);
        QCOMPARE(fileLines(sim.log("one")).size(), 1);
        QCOMPARE(sheet.activeIndex(), 3);
        QTRY_VERIFY(button("finishButton")->isVisible());
        QVERIFY(!button("cancelButton")->isVisible());
        button("finishButton")->click();
        QVERIFY(!sheet.isVisible());
    }
};

QTEST_MAIN(WizardUsbTest)
#include "WizardUsbTest.moc"

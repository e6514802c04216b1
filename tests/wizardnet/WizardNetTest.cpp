// The network side of the wizard driven through its real widgets, offscreen,
// against the virtual printer LAN (lab/lan): each test function runs on a
// LAN of its own (see CMakeLists.txt); the add-printer dialog's own checks
// need no network.
#include "AddNetworkPrinter.h"
#include "DownloadProgress.h"
#include "ModalDriver.h"
#include "NetTransferThread.h"
#include "NetworkList.h"
#include "SilentPort.h"
#include "StandInHost.h"
#include "StderrCapture.h"
#include "TestSupport.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>
#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <thread>
#include <unistd.h>

using wizard::CNetworkList;

namespace {

QString env(const char* name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

QStringList envList(const char* name)
{
    return env(name).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

bool onLab()
{
    return env("PRNLAB") == QLatin1String("1");
}

// A package folder: prnflash.cfg and firmware images made by prnfwgen.
class Package
{
public:
    // `fwSections`: extra lines per [Fw<n>] section (its FileName is added).
    explicit Package(const QStringList& fwSections, const QString& granted = QStringLiteral("S00*=1\n"))
    {
        QString cfg = QStringLiteral("[General]\nEncoding=0\nModuleName=MV-5100\nVID=04F9\nPID=0002\n"
                                     "SysOIDCnt=1\nSysOID0=1.3.6.1.4.1.32473.1.2\nFwCount=%1\n"
                                     "[Optional]\nPktCount=1\nPktInterval=0\nWaitingTime=1000\nRepeatCnt=0\n"
                                     "SendTimeout=20000\n[Granted]\n%2")
                          .arg(fwSections.size())
                          .arg(granted);
        for (int i = 0; i < fwSections.size(); ++i) {
            const QString name = QStringLiteral("fw%1.bin").arg(i);
            cfg += QStringLiteral("[Fw%1]\nFileName=%2\n%3\n").arg(i).arg(name, fwSections[i]);
            QProcess gen;
            gen.start(QCoreApplication::applicationDirPath() + QStringLiteral("/prnfwgen"),
                      { m_dir.filePath(name), QString::number(20000 + 5000 * i), QString::number(i + 1) });
            gen.waitForFinished(10000);
        }
        QFile file(m_dir.filePath(QStringLiteral("prnflash.cfg")));
        file.open(QIODevice::WriteOnly);
        file.write(cfg.toUtf8());
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// The lab's record of what a printer received.
QString receivedLog(const QString& printer)
{
    QFile f(env("PRNLAB_DIR") + QLatin1Char('/') + printer + QStringLiteral("/received.log"));
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

QStringList fileLines(const QString& printer)
{
    QStringList out;
    for (const QString& line : receivedLog(printer).split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("file ")))
            out << line;
    return out;
}

// How the list shows a lab printer's link-local address.
QString labIPv6(int host)
{
    return QStringLiteral("fe80::0078:%1%%2")
        .arg(host, 4, 10, QLatin1Char('0'))
        .arg(if_nametoindex(env("PRNLAB_IFACE").toUtf8().constData()));
}

// Runs a transfer and notes when it returned.
class TimedJob : public wizard::TransferJob
{
public:
    explicit TimedJob(std::unique_ptr<wizard::TransferJob> job)
        : m_job(std::move(job))
    {
    }
    void run(wizard::DownloadContext& context, wizard::TransferView& view) override
    {
        m_job->run(context, view);
        ended = std::chrono::steady_clock::now();
    }
    std::chrono::steady_clock::time_point ended;

private:
    std::unique_ptr<wizard::TransferJob> m_job;
};

// The debug line of one printer's outcome, its time as the pattern of one.
bool hasOutcomeLine(const QString& debugLines, const QString& printer, const QString& name,
                    const QString& rest)
{
    const QString line = QStringLiteral("FWDL: Update ") + printer + QStringLiteral(" \"") + name
        + QStringLiteral("\": transferResult = ") + rest + QStringLiteral(" at ");
    const QRegularExpression pattern(QStringLiteral("^") + QRegularExpression::escape(line)
                                         + QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"),
                                     QRegularExpression::MultilineOption);
    return pattern.match(debugLines).hasMatch();
}

} // namespace

class WizardNetTest : public QObject
{
    Q_OBJECT

private:
    // A page on its stand-in sheet, shown; activated when asked.
    struct Page
    {
        explicit Page(const Package& package, bool activate)
            : host(package.path())
            , page(new CNetworkList(host, &host.m_window))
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
        int rowOf(const QString& address) const
        {
            for (int i = 0; i < rows(); ++i)
                if (cell(i, 0) == address)
                    return i;
            return -1;
        }
        void tick(const QString& address)
        {
            const int row = rowOf(address);
            QVERIFY2(row >= 0, qPrintable(address));
            list()->topLevelItem(row)->setCheckState(0, Qt::Checked);
        }
        QString text(int id) const { return LoadText(const_cast<StandInHost&>(host).settings(), id); }

        StandInHost host;
        CNetworkList* page; // owned by the sheet window
    };

    static bool waitIdle(CNetworkList& page, int ms = 30000)
    {
        return QTest::qWaitFor([&] { return !page.isBusy(); }, ms);
    }

private slots:
    // IPv6 rows first, each printer once per family, no stranger, a printer
    // that answers only discovery shown "Not Ready", the window alive during
    // the search; then Next refused for a printer whose state is not granted.
    void discoveryListingAndNextRefused()
    {
        if (!onLab())
            QSKIP("runs on the printer LAN");
        Package package({ QString() });
        Page p(package, false);
        int ticks = 0;
        QTimer heartbeat;
        connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
        heartbeat.start(20);
        p.page->OnSetActive();
        QVERIFY(p.page->isBusy());
        QCOMPARE(QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::ArrowCursor,
                 Qt::WaitCursor);
        // Input to the page is refused while it searches.
        auto* community = p.page->findChild<QLineEdit*>(QStringLiteral("communityEdit"));
        QTest::keyClicks(community, QStringLiteral("xyz"));
        QCOMPARE(community->text(), QStringLiteral("public"));
        QVERIFY(waitIdle(*p.page));
        heartbeat.stop();
        // The silent printer's three tries take 6 s: the event loop ran all along.
        QVERIFY2(ticks > 100, qPrintable(QString::number(ticks)));
        QVERIFY(!QApplication::overrideCursor());

        // alpha .2, busy .3, quiet .4, echo .5; stranger .6 is of another family.
        const QStringList v4 = envList("PRNLAB_IPV4");
        QCOMPARE(p.rows(), 8);
        QSet<QString> firstFour, lastFour;
        for (int i = 0; i < 4; ++i) {
            firstFour << p.cell(i, 0);
            lastFour << p.cell(i + 4, 0);
        }
        QCOMPARE(firstFour, (QSet<QString> { labIPv6(2), labIPv6(3), labIPv6(4), labIPv6(5) }));
        QCOMPARE(lastFour, (QSet<QString> { v4[0], v4[1], v4[2], v4[3] }));
        for (const QString& address : { labIPv6(2), v4[0] }) {
            QCOMPARE(p.cell(p.rowOf(address), 1), QStringLiteral("Lab printer 1"));
            QCOMPARE(p.cell(p.rowOf(address), 2), QStringLiteral("01.00.01"));
            QCOMPARE(p.cell(p.rowOf(address), 3), QStringLiteral("Not complete"));
        }
        for (const QString& address : { labIPv6(3), v4[1], labIPv6(4), v4[2] })
            QCOMPARE(p.cell(p.rowOf(address), 3), QStringLiteral("Not Ready"));
        const auto* quiet = p.page->record(p.rowOf(v4[2]));
        QCOMPARE(int(quiet->printer_state), 206);
        QCOMPARE(QByteArray(quiet->variantCode), QByteArray("EU01"));
        QCOMPARE(int(quiet->isIPv6), 0);
        QCOMPARE(int(p.page->record(0)->isIPv6), 1);
        QCOMPARE(p.list()->selectedItems().size(), 0);
        QCOMPARE(p.list()->currentItem(), p.list()->topLevelItem(0));
        QCOMPARE(p.host.m_buttons, wizard::WizardButtons::Back);

        // Next: the busy printer (state 10) is not granted, so nothing is sent.
        ModalDriver driver;
        p.tick(v4[0]);
        QCOMPARE(p.host.m_buttons, wizard::WizardButtons::BackNext);
        p.tick(v4[1]);
        QVERIFY(!p.page->StartUpdate());
        QCOMPARE(driver.boxes.size(), size_t(1));
        QCOMPARE(driver.boxes[0].text, p.text(910));
        QCOMPARE(driver.boxes[0].title, p.text(900));
        QCOMPARE(driver.boxes[0].icon, QMessageBox::Critical);
        QVERIFY(!p.page->isFinished());
        QVERIFY(!receivedLog(QStringLiteral("alpha")).contains(QLatin1String("open ")));
    }

    // More than 64 printers per family: the first 64 of each are listed.
    void discoveryCapsAt64()
    {
        if (!onLab())
            QSKIP("runs on the printer LAN");
        QVERIFY(envList("PRNLAB_IPV4").size() > 64);
        Package package({ QString() });
        Page p(package, true);
        QVERIFY(waitIdle(*p.page));
        QCOMPARE(p.rows(), 128);
        for (int i = 0; i < 128; ++i) {
            QCOMPARE(p.cell(i, 0).contains(QLatin1Char(':')), i < 64);
            QCOMPARE(p.cell(i, 3), QStringLiteral("Not complete"));
        }
    }

    // Add by address on a page that has not searched: IPv4, IPv6 with scope,
    // the same printers again, an address nobody answers; then the community check.
    void addByAddressAndCommunity()
    {
        if (!onLab())
            QSKIP("runs on the printer LAN");
        Package package({ QString() });
        Page p(package, false);
        ModalDriver driver;
        const QStringList v4 = envList("PRNLAB_IPV4");
        const QString iface = env("PRNLAB_IFACE");
        auto* add = p.page->findChild<QPushButton*>(QStringLiteral("addButton"));
        const auto answerV4 = [](const QString& text) {
            return [text](QDialog& d) {
                d.findChild<QLineEdit*>(QStringLiteral("ipv4Edit"))->setText(text);
                d.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
            };
        };
        const auto answerV6 = [](const QString& text) {
            return [text](QDialog& d) {
                d.findChild<QRadioButton*>(QStringLiteral("ipv6Choice"))->click();
                d.findChild<QLineEdit*>(QStringLiteral("ipv6Edit"))->setText(text);
                d.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
            };
        };
        const auto addOne = [&](std::function<void(QDialog&)> answer) {
            driver.addAnswers.push_back(std::move(answer));
            QTest::mouseClick(add, Qt::LeftButton);
            QVERIFY(driver.addAnswers.empty());
            QVERIFY(waitIdle(*p.page));
        };

        addOne(answerV4(v4[0]));
        QCOMPARE(p.rows(), 1);
        QCOMPARE(p.cell(0, 0), v4[0]);
        QCOMPARE(p.cell(0, 1), QStringLiteral("Lab printer 1"));
        QCOMPARE(p.cell(0, 3), QStringLiteral("Not complete"));
        QCOMPARE(int(p.page->record(0)->isIPv6), 0);

        const QString typed = QStringLiteral("fe80::78:3%") + iface;
        addOne(answerV6(typed));
        QCOMPARE(p.rows(), 2);
        QCOMPARE(p.cell(1, 0), typed);
        QCOMPARE(p.cell(1, 3), QStringLiteral("Not Ready")); // busy: state 10
        QCOMPARE(int(p.page->record(1)->isIPv6), 1);
        QVERIFY(driver.boxes.empty());

        // Already listed: the same IPv4 text, the same IPv6 address written otherwise.
        addOne(answerV4(v4[0]));
        addOne(answerV6(QStringLiteral("FE80:0:0:0:0:0:78:3%") + iface));
        // Nobody answers there; the quiet printer answers only discovery sent to everyone.
        addOne(answerV4(QStringLiteral("10.78.0.250")));
        addOne(answerV4(v4[2]));
        QCOMPARE(p.rows(), 2);
        QCOMPARE(driver.boxes.size(), size_t(4));
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(driver.boxes[size_t(i)].text, p.text(i < 2 ? 904 : 903));
            QCOMPARE(driver.boxes[size_t(i)].title, p.text(900));
            QCOMPARE(driver.boxes[size_t(i)].icon, QMessageBox::Critical);
        }

        // The community name: a space cuts it there, with one message.
        driver.boxes.clear();
        auto* community = p.page->findChild<QLineEdit*>(QStringLiteral("communityEdit"));
        community->clear();
        QTest::keyClicks(community, QStringLiteral("pub-_9 x"));
        QCOMPARE(community->text(), QStringLiteral("pub-_9x"));
        QCOMPARE(driver.boxes.size(), size_t(1));
        QCOMPARE(driver.boxes[0].text, p.text(906));
        QCOMPARE(driver.boxes[0].title, p.text(145));
        // An empty community is replaced by the default one on Refresh.
        community->clear();
        QTest::mouseClick(p.page->findChild<QPushButton*>(QStringLiteral("refreshButton")), Qt::LeftButton);
        QCOMPARE(community->text(), QStringLiteral("public"));
        QVERIFY(waitIdle(*p.page));
        QCOMPARE(p.rows(), 8);
    }

    // Two printers updated one after the other with progress; the page turns
    // to its finished state and its polling shows "Updating", then "Completed".
    void fullUpdateOfTwoPrinters()
    {
        if (!onLab())
            QSKIP("runs on the printer LAN");
        Package package({ QStringLiteral("SubCmdCnt=1\nCmd0=1B 45"), QString() });
        Page p(package, true);
        QVERIFY(waitIdle(*p.page));
        const QStringList v4 = envList("PRNLAB_IPV4");
        p.tick(v4[0]);
        p.tick(v4[1]);
        ModalDriver driver;
        StderrCapture debug;
        QVERIFY(p.page->StartUpdate());
        const QString debugLines = debug.text();
        QVERIFY(driver.boxes.empty());
        QCOMPARE(p.page->record(p.rowOf(v4[0]))->transferResult, 0);
        QCOMPARE(p.page->record(p.rowOf(v4[1]))->transferResult, 0);
        // Both printers were named in list order, and the bar moved through the data to the end.
        const bool aFirst = p.rowOf(v4[0]) < p.rowOf(v4[1]);
        const QString lineA = p.text(207) + QStringLiteral(" Lab printer 1");
        const QString lineB = p.text(207) + QStringLiteral(" Lab printer 2");
        QCOMPARE(driver.printerLines,
                 aFirst ? (std::vector<QString> { lineA, lineB }) : (std::vector<QString> { lineB, lineA }));
        QVERIFY(std::any_of(driver.positions.begin(), driver.positions.end(),
                            [](int v) { return v > 0 && v < 95; }));
        QCOMPARE(driver.positions.back(), 100);
        for (const QString& printer : { QStringLiteral("ready-a"), QStringLiteral("ready-b") }) {
            const QStringList files = fileLines(printer);
            QCOMPARE(files.size(), 2);
            QVERIFY2(files[0].contains(QLatin1String("trailer=AA5555AA subcmd=1B45")), qPrintable(files[0]));
            QVERIFY2(files[1].contains(QLatin1String("trailer=00000000")), qPrintable(files[1]));
        }
        // One debug line per printer.
        QCOMPARE(debugLines.count(QLatin1String("FWDL: Update ")), 2);
        QVERIFY2(debugLines.contains(
                     QStringLiteral("FWDL: Update %1 \"Lab printer 1\": transferResult = 0 (updated) at ")
                         .arg(v4[0])),
                 qPrintable(debugLines));

        // Finished: texts 202 and 203, Finish only, no Cancel, the page's controls off.
        QVERIFY(p.page->isFinished());
        QCOMPARE(p.page->findChild<QLabel*>(QStringLiteral("hintLabel"))->text(), p.text(202));
        QCOMPARE(p.page->findChild<QLabel*>(QStringLiteral("nextStepLabel"))->text(), p.text(203));
        QCOMPARE(p.host.m_buttons, wizard::WizardButtons::Finish);
        QVERIFY(!p.host.m_cancelShown);
        QVERIFY(!p.page->findChild<QPushButton*>(QStringLiteral("refreshButton"))->isEnabled());
        QVERIFY(!p.list()->isEnabled());
        // Activated again (Back is gone, but the sheet may re-activate it): still finished, no search.
        QVERIFY(p.page->OnSetActive());
        QVERIFY(!p.page->isBusy());

        // The printer updated last is still restarting at the first polls.
        const int first = std::min(p.rowOf(v4[0]), p.rowOf(v4[1]));
        const int last = std::max(p.rowOf(v4[0]), p.rowOf(v4[1]));
        QTRY_COMPARE_WITH_TIMEOUT(p.cell(last, 3), p.text(121), 15000); // "Updating"
        QTRY_COMPARE_WITH_TIMEOUT(p.cell(first, 3), p.text(123), 15000); // "Completed"
        QTRY_COMPARE_WITH_TIMEOUT(p.cell(last, 3), p.text(123), 40000);
        QCOMPARE(p.cell(p.rowOf(v4[0]), 2), QStringLiteral("01.00.09"));
        QCOMPARE(p.cell(p.rowOf(v4[1]), 2), QStringLiteral("01.01.03"));
    }

    // Cancel while the first printer's readiness is read: its first of three
    // files goes out whole and ends given up, nothing after it, no other printer.
    void cancelInTheMiddle()
    {
        if (!onLab())
            QSKIP("runs on the printer LAN");
        Package package({ QStringLiteral("SubCmdCnt=1\nCmd0=1B 45"), QString(), QString() });
        Page p(package, true);
        QVERIFY(waitIdle(*p.page));
        p.tick(labIPv6(4)); // slow: IPv6 rows come first
        p.tick(envList("PRNLAB_IPV4")[1]);
        ModalDriver driver;
        driver.cancelWhen
            = [](const QString& line, int) { return line.endsWith(QLatin1String("Lab printer 3")); };
        QVERIFY(p.page->StartUpdate());
        QVERIFY(driver.cancelClicked);
        QCOMPARE(driver.boxes.size(), size_t(1));
        QCOMPARE(driver.boxes[0].text, p.text(908));
        QCOMPARE(driver.boxes[0].title, p.text(907));
        QCOMPARE(driver.boxes[0].icon, QMessageBox::Warning);
        const QStringList files = fileLines(QStringLiteral("slow"));
        QCOMPARE(files.size(), 1);
        QVERIFY2(files[0].contains(QLatin1String("trailer=FFFFFFFF subcmd=-")), qPrintable(files[0]));
        QVERIFY(receivedLog(QStringLiteral("slow")).contains(QLatin1String("package cancelled")));
        QVERIFY(!receivedLog(QStringLiteral("ready-b")).contains(QLatin1String("open ")));
        QCOMPARE(p.page->record(p.rowOf(labIPv6(4)))->transferResult, 1);
        QVERIFY(driver.positions.back() < 95);
    }

    // A printer that reports 016-502 after the first of three files: the
    // second still goes out, given up; the run ends there.
    void downloadErrorAfterFirstOfThree()
    {
        if (!onLab())
            QSKIP("runs on the printer LAN");
        Package package({ QString(), QString(), QString() });
        Page p(package, true);
        QVERIFY(waitIdle(*p.page));
        p.tick(labIPv6(5)); // dlerr
        p.tick(envList("PRNLAB_IPV4")[1]);
        ModalDriver driver;
        QVERIFY(p.page->StartUpdate());
        QCOMPARE(driver.boxes.size(), size_t(1));
        QCOMPARE(driver.boxes[0].text, p.text(902) + QStringLiteral(" 016-502"));
        QCOMPARE(driver.boxes[0].title, p.text(900));
        const QStringList files = fileLines(QStringLiteral("dlerr"));
        QCOMPARE(files.size(), 2);
        QVERIFY2(files[0].contains(QLatin1String("trailer=AA5555AA")), qPrintable(files[0]));
        QVERIFY2(files[1].contains(QLatin1String("trailer=FFFFFFFF")), qPrintable(files[1]));
        QVERIFY(!receivedLog(QStringLiteral("ready-b")).contains(QLatin1String("open ")));
        QCOMPARE(p.page->record(p.rowOf(labIPv6(5)))->transferResult, 1);
    }

    // A printer whose raw port takes no connection: one error naming it, the
    // printer failed, the run ends.
    void connectionFailure()
    {
        if (!onLab())
            QSKIP("runs on the printer LAN");
        Package package({ QString() });
        Page p(package, true);
        QVERIFY(waitIdle(*p.page));
        const QString refusing = envList("PRNLAB_IPV4")[4];
        p.tick(refusing);
        p.tick(envList("PRNLAB_IPV4")[1]);
        // The refusing printer first in the list, whatever the order of answers.
        const int row = p.rowOf(refusing);
        if (row > p.rowOf(envList("PRNLAB_IPV4")[1]))
            p.list()->insertTopLevelItem(0, p.list()->takeTopLevelItem(row));
        ModalDriver driver;
        StderrCapture debug;
        QVERIFY(p.page->StartUpdate());
        QCOMPARE(driver.boxes.size(), size_t(1));
        QCOMPARE(driver.boxes[0].text, p.text(902) + QStringLiteral("\n\t") + refusing);
        QCOMPARE(p.page->record(p.rowOf(refusing))->transferResult, 2);
        QVERIFY(!receivedLog(QStringLiteral("ready-b")).contains(QLatin1String("open ")));
        QVERIFY(debug.text().contains(QStringLiteral("FWDL: Update %1 ").arg(refusing)));
    }

    // A printer whose status answers but whose raw port never answers a
    // connection attempt: Cancel ends the wait at once, and the run ends
    // cancelled: no failure box, the printer not sent, the cancel notice.
    void cancelWhileTheRawPortIsSilent()
    {
        testsupport::SilentPort silent;
        QTemporaryDir out;
        const QString ready = out.filePath(QStringLiteral("ready"));
        QProcess sim;
        sim.start(QCoreApplication::applicationDirPath() + QStringLiteral("/prnsim"),
                  { QStringLiteral("--out"), out.path(), QStringLiteral("--ready-file"), ready,
                    QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--raw-port"),
                    QStringLiteral("0"), QStringLiteral("--port-object"), QString::number(silent.port()) });
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ready), 10000);

        Package package({ QString() });
        StandInHost host(package.path());
        host.settings().m_iSendTimeout = 3000; // each unanswered attempt: 3 s without the fix
        std::vector<wizard::NetTransferTarget> targets { { QStringLiteral("127.0.0.1"),
                                                           QStringLiteral("silent port"), "JP01", 1 } };
        auto job = std::make_unique<TimedJob>(std::make_unique<wizard::NetTransferThread>(
            host.settings(), host.bound(), host.firmwarePackage(), targets));
        TimedJob* timed = job.get();
        ModalDriver driver;
        QElapsedTimer running;
        running.start();
        std::chrono::steady_clock::time_point clicked;
        driver.cancelWhen = [&](const QString& line, int) {
            if (line.isEmpty() || running.elapsed() < 1500)
                return false; // by now the thread waits for the port
            clicked = std::chrono::steady_clock::now();
            return true;
        };
        StderrCapture debug;
        wizard::CDownloadProgress dialog(host.settings(), std::move(job), &host.m_window);
        dialog.m_szCommunity = "public";
        dialog.DoModal();
        const QString debugLines = debug.text();
        QVERIFY(driver.cancelClicked);
        const auto tookMs
            = std::chrono::duration_cast<std::chrono::milliseconds>(timed->ended - clicked).count();
        QVERIFY2(tookMs < 1500, qPrintable(QString::number(tookMs)));
        QCOMPARE(driver.boxes.size(), size_t(1));
        QCOMPARE(driver.boxes[0].text, LoadText(host.settings(), 908));
        QCOMPARE(driver.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(targets[0].transferResult, 1);
        QVERIFY2(hasOutcomeLine(debugLines, QStringLiteral("127.0.0.1"), QStringLiteral("silent port"),
                                QStringLiteral("1 (cancelled)")),
                 qPrintable(debugLines));
    }

    // Hostile printers (tests/prnfind/hostile-printers.ini): their names,
    // versions and variants show their control characters and reordering
    // marks written out, so each row is one line in its own order.
    void hostileTextsStayOneLineInTheirRow()
    {
        if (!onLab())
            QSKIP("runs on the printer LAN");
        Package package({ QString() });
        Page p(package, true);
        QVERIFY(waitIdle(*p.page));
        // prn02 and prn03 answer discovery beyond the 484 bytes of the exports, or not at all.
        QVERIFY(p.rows() >= 4);
        const auto raw = [](QChar c) {
            const ushort u = c.unicode();
            return u < 0x20 || (u >= 0x7F && u <= 0x9F) || (u >= 0x202A && u <= 0x202E)
                || (u >= 0x2066 && u <= 0x2069) || u == 0x2028 || u == 0x2029;
        };
        for (int row = 0; row < p.rows(); ++row) {
            for (int column = 1; column < 3; ++column) {
                const QString text = p.cell(row, column);
                QVERIFY2(std::none_of(text.begin(), text.end(), raw),
                         qPrintable(text.toUtf8().toPercentEncoding()));
            }
        }
        const QString first = envList("PRNLAB_IPV4").value(0);
        QVERIFY(p.cell(p.rowOf(first), 1).startsWith(QStringLiteral("\\x1b]0;owned\\x07")));
        QCOMPARE(p.cell(p.rowOf(first), 2), QStringLiteral("01.02.00\\u009b2J\uFFFD"));
    }

    // The outcome line keeps an IPv6 row's scope text and a name with place
    // markers as they are, in the documented form.
    void outcomeLineOfAnIPv6RowAndAMarkedName()
    {
        if (!onLab())
            QSKIP("runs on the printer LAN");
        Package package({ QString() });
        Page p(package, true);
        QVERIFY(waitIdle(*p.page));
        const QString row = labIPv6(2); // marked
        p.tick(row);
        QCOMPARE(p.cell(p.rowOf(row), 1), QStringLiteral("prn-%1"));
        ModalDriver driver;
        StderrCapture debug;
        QVERIFY(p.page->StartUpdate());
        const QString debugLines = debug.text();
        QVERIFY(driver.boxes.empty());
        QCOMPARE(driver.printerLines, (std::vector<QString> { p.text(207) + QStringLiteral(" prn-%1") }));
        QVERIFY2(hasOutcomeLine(debugLines, row, QStringLiteral("prn-%1"), QStringLiteral("0 (updated)")),
                 qPrintable(debugLines));
    }

    // Cancel after the last trailer went out, while the sub-commands are
    // still to come: the printer has its whole firmware, so it gets its
    // sub-commands and counts as updated; no other printer is touched.
    void cancelAfterTheLastTrailer()
    {
        if (!onLab())
            QSKIP("runs on the printer LAN");
        // A declared size above the file's keeps the bar low, so Cancel still acts.
        Package package({ QStringLiteral("FileSize=1000000\nPostDelay=3000\nSubCmdCnt=1\nCmd0=1B 45") });
        Page p(package, true);
        QVERIFY(waitIdle(*p.page));
        const QStringList v4 = envList("PRNLAB_IPV4");
        p.tick(v4[2]); // ready-a
        p.tick(v4[3]); // ready-b
        if (p.rowOf(v4[2]) > p.rowOf(v4[3]))
            p.list()->insertTopLevelItem(0, p.list()->takeTopLevelItem(p.rowOf(v4[2])));
        ModalDriver driver;
        driver.cancelWhen = [](const QString&, int) {
            return receivedLog(QStringLiteral("ready-a")).contains(QLatin1String("update start"));
        };
        StderrCapture debug;
        QVERIFY(p.page->StartUpdate());
        const QString debugLines = debug.text();
        QVERIFY(driver.cancelClicked);
        const QStringList files = fileLines(QStringLiteral("ready-a"));
        QCOMPARE(files.size(), 1);
        QVERIFY2(files[0].contains(QLatin1String("trailer=00000000 subcmd=1B45")), qPrintable(files[0]));
        QCOMPARE(p.page->record(p.rowOf(v4[2]))->transferResult, 0);
        QVERIFY2(
            hasOutcomeLine(debugLines, v4[2], QStringLiteral("Lab printer 3"), QStringLiteral("0 (updated)")),
            qPrintable(debugLines));
        // The run itself was cancelled.
        QVERIFY(!receivedLog(QStringLiteral("ready-b")).contains(QLatin1String("open ")));
        QCOMPARE(p.page->record(p.rowOf(v4[3]))->transferResult, 1);
        QCOMPARE(driver.boxes.size(), size_t(1));
        QCOMPARE(driver.boxes[0].text, p.text(908));
    }

    // A printer that closes the connection in the middle of its first file,
    // with a sub-command after that file and without: one error box for it,
    // the printer failed, and the next printer is still updated.
    void oneBoxForAPrinterThatClosesMidFile()
    {
        if (!onLab())
            QSKIP("runs on the printer LAN");
        const QStringList v4 = envList("PRNLAB_IPV4");
        const QString& closing = v4[1];
        for (const QString& next : { v4[2], v4[3] }) {
            const bool subCommand = next == v4[2];
            Package package(
                { subCommand ? QStringLiteral("SubCmdCnt=1\nCmd0=1B 45") : QString(), QString() });
            Page p(package, true);
            QVERIFY(waitIdle(*p.page));
            p.tick(closing);
            p.tick(next);
            if (p.rowOf(closing) > p.rowOf(next))
                p.list()->insertTopLevelItem(0, p.list()->takeTopLevelItem(p.rowOf(closing)));
            ModalDriver driver;
            QVERIFY(p.page->StartUpdate());
            QCOMPARE(driver.boxes.size(), size_t(1));
            QCOMPARE(driver.boxes[0].text, p.text(902) + QStringLiteral("\n\t") + closing);
            QCOMPARE(p.page->record(p.rowOf(closing))->transferResult, 2);
            QCOMPARE(p.page->record(p.rowOf(next))->transferResult, 0);
        }
    }

    // A file that does not give the SHA256 its section names (a download cut
    // short): one file error box naming it, and no printer is touched.
    void packageFileMismatchTouchesNoPrinter()
    {
        if (!onLab())
            QSKIP("runs on the printer LAN");
        const QStringList v4 = envList("PRNLAB_IPV4");
        Package package({ QString(), QStringLiteral("SHA256=") + QString(64, QLatin1Char('0')) });
        Page p(package, true);
        QVERIFY(waitIdle(*p.page));
        p.tick(v4[2]); // ready-a
        p.tick(v4[3]); // ready-b
        ModalDriver driver;
        QVERIFY(p.page->StartUpdate());
        QCOMPARE(driver.boxes.size(), size_t(1));
        QCOMPARE(driver.boxes[0].title, p.text(900));
        QCOMPARE(driver.boxes[0].text,
                 p.text(901) + QStringLiteral("\n\t") + package.path() + QStringLiteral("/fw1.bin"));
        QVERIFY(driver.printerLines.empty());
        for (const QString& printer : { QStringLiteral("ready-a"), QStringLiteral("ready-b") })
            QVERIFY2(!receivedLog(printer).contains(QLatin1String("open ")),
                     qPrintable(receivedLog(printer)));
    }

    // How the list writes an IPv6 address: four digits a group, only the first
    // zero run shortened, the scope after "%".
    void formatIPv6Address_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<uint>("scope");
        QTest::addColumn<QString>("text");
        QTest::newRow("link-local") << "fe80::211:22ff:fe33:4455" << 4u << "fe80::0211:22ff:fe33:4455%4";
        QTest::newRow("first run only") << "2001:db8:0:1::1" << 0u << "2001:0db8::0001:0000:0000:0000:0001";
        QTest::newRow("all zero") << "::" << 0u << "::";
        QTest::newRow("leading run") << "::1" << 0u << "::0001";
        QTest::newRow("trailing run") << "fe80::" << 2u << "fe80::%2";
    }
    void formatIPv6Address()
    {
        QFETCH(QString, address);
        QFETCH(uint, scope);
        QFETCH(QString, text);
        std::array<unsigned char, 16> bytes {};
        QVERIFY(inet_pton(AF_INET6, address.toLatin1().constData(), bytes.data()) == 1);
        QCOMPARE(wizard::FormatIPv6Address(bytes, scope), text);
    }

    // Cancel asks the thread to stop unless the bar stands at 95 or more; the
    // dialog ends only with the thread, with the notice after a cancel.
    void progressDialogCancelRule()
    {
        Package package({ QString() });
        StandInHost host(package.path());
        for (const int position : { 96, 50 }) {
            std::atomic<bool> clicked { false };
            std::atomic<int> stopSeen { -1 };
            // Shows a printer and a position, then waits (bounded) for the click to be handled.
            class Job : public wizard::TransferJob
            {
            public:
                Job(int p, const std::atomic<bool>& c, std::atomic<int>& s)
                    : m_position(p)
                    , m_clickHandled(c)
                    , m_stopSeen(s)
                {
                }
                void run(wizard::DownloadContext& context, wizard::TransferView& view) override
                {
                    view.setPrinterLine(QStringLiteral("Printer: test"));
                    view.setProgress(m_position);
                    testsupport::waitUntil([this] { return m_clickHandled.load(); },
                                           std::chrono::seconds(10));
                    m_stopSeen = context.stopState.load();
                }

            private:
                int m_position;
                const std::atomic<bool>& m_clickHandled;
                std::atomic<int>& m_stopSeen;
            };
            ModalDriver driver;
            driver.cancelWhen = [&](const QString&, int at) {
                if (at != position)
                    return false;
                clicked = true;
                return true;
            };
            wizard::CDownloadProgress dialog(host.settings(),
                                             std::make_unique<Job>(position, driver.cancelClicked, stopSeen),
                                             &host.m_window);
            QCOMPARE(dialog.DoModal(), 0);
            QVERIFY(clicked);
            QCOMPARE(stopSeen.load(), position >= 95 ? 0 : 1);
            QCOMPARE(driver.boxes.size(), size_t(position >= 95 ? 0 : 1));
            if (position < 95) {
                QCOMPARE(driver.boxes[0].text, LoadText(host.settings(), 908));
                QCOMPARE(driver.boxes[0].icon, QMessageBox::Warning);
            }
        }
    }

    // A cancel before the thread starts is not lost: no printer is touched.
    void progressDialogEarlyCancel()
    {
        Package package({ QString() });
        StandInHost host(package.path());
        class Job : public wizard::TransferJob
        {
        public:
            void run(wizard::DownloadContext& context, wizard::TransferView&) override
            {
                stopSeen = context.stopState.load();
            }
            std::atomic<int> stopSeen { -1 };
        };
        auto job = std::make_unique<Job>();
        Job* seen = job.get();
        ModalDriver driver;
        wizard::CDownloadProgress dialog(host.settings(), std::move(job), &host.m_window);
        QTimer::singleShot(0, &dialog, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
        dialog.DoModal();
        QCOMPARE(seen->stopSeen.load(), 1);
        QCOMPARE(driver.boxes.size(), size_t(1));
        QCOMPARE(driver.boxes[0].text, LoadText(host.settings(), 908));
    }

    // The add-printer dialog's own checks (no network).
    void addDialogChecks()
    {
        Package package({ QString() });
        StandInHost host(package.path());
        ModalDriver driver;
        struct Case
        {
            const char* text;
            int box; // 0: accepted
        };
        for (const Case& c : { Case { "zz::1", 905 }, Case { "fe80::zz%1", 905 }, Case { "fe80::1", 911 },
                               Case { "FE80::1", 911 },
                               Case { "fe80::1%", 905 } /* an empty scope is no address to the library */,
                               Case { "fe80::1%1", 0 }, Case { "2001:db8::1", 0 } }) {
            driver.boxes.clear();
            wizard::CAddNetworkPrinter dialog(host.settings(), host.bound(), &host.m_window);
            dialog.show();
            auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("okButton"));
            QVERIFY(ok->isEnabled());
            dialog.findChild<QRadioButton*>(QStringLiteral("ipv6Choice"))->click();
            QVERIFY2(!ok->isEnabled(), "IPv6 chosen, nothing typed");
            auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("ipv6Edit"));
            QTest::keyClicks(field, QString::fromLatin1(c.text));
            QVERIFY(ok->isEnabled());
            ok->click();
            if (c.box) {
                QCOMPARE(driver.boxes.size(), size_t(1));
                QVERIFY2(driver.boxes[0].text == LoadText(host.settings(), c.box), c.text);
                QCOMPARE(driver.boxes[0].title, LoadText(host.settings(), 144));
                QVERIFY2(dialog.isVisible(), c.text);
            } else {
                QVERIFY(driver.boxes.empty());
                QCOMPARE(dialog.result(), int(QDialog::Accepted));
                QCOMPARE(dialog.isIPv6(), 1);
                QCOMPARE(dialog.ipv6Text(), QString::fromLatin1(c.text));
            }
        }
        // IPv4: an empty field is 0.0.0.0, and the dialog does not object.
        wizard::CAddNetworkPrinter dialog(host.settings(), host.bound(), &host.m_window);
        dialog.show();
        dialog.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.isIPv6(), 0);
        QCOMPARE(dialog.ipv4Address(), 0u);
        QCOMPARE(wizard::ParseIPv4Field(QStringLiteral("10.78.0.2")), 0x0A4E0002u);
    }
};

QTEST_MAIN(WizardNetTest)
#include "WizardNetTest.moc"

// The real program in a package folder: the wizard without a display, and a
// second start waking the running wizard.
#include "WizardFixture.h"

#include <QFile>
#include <QProcess>
#include <QTest>

using wiztest::PackageFolder;

namespace {

// Limit for each single wait, 20 s, whether for a program to end or for a line to appear in its
// output; a test with several waits can take longer in total.
constexpr int kStartLimitMs = 20000;

// prnflash and its network library copied into a package folder, so the
// program finds prnflash.cfg beside itself.
void installProgram(const PackageFolder& pkg)
{
    // QFile::copy does not overwrite, so the folder must not hold these files yet; a second call
    // on the same folder fails here.
    for (const char* name : { "prnflash", "libprnnet.so" }) {
        const QString to = pkg.path() + QLatin1Char('/') + QLatin1String(name);
        QVERIFY(QFile::copy(QStringLiteral(PRNFLASH_BIN_DIR "/") + QLatin1String(name), to));
    }
}

// One run of the installed program. The constructor starts it, its error output gathers in err()
// while the test waits, and the destructor ends it if it still runs.
class Program
{
public:
    Program(const PackageFolder& pkg, const QString& runtime, const QStringList& dropEnv = {},
            const QStringList& addEnv = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("PRNFLASH_DEBUG_STDERR"), QStringLiteral("1"));
        // Removal comes before insertion, so a name in both lists ends up set: the row with
        // DISPLAY=:97 first loses the inherited DISPLAY, then gets its own.
        for (const QString& name : dropEnv)
            env.remove(name);
        // Splits at the first equals sign only, so a value may contain more of them: DISPLAY=:97
        // gives the name DISPLAY and the value :97.
        for (const QString& kv : addEnv)
            env.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
        m_process.setProcessEnvironment(env);
        m_process.setProgram(pkg.path() + QStringLiteral("/prnflash"));
        // Connected before start() so that no output is missed. Each read drains the pipe, so the
        // text is appended to keep the earlier lines for err().
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { m_err += QString::fromLocal8Bit(m_process.readAllStandardError()); });
        m_process.start();
    }
    ~Program()
    {
        // Tests declare the package folder before the program, so this runs first and the process
        // is gone before its folder is.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QProcess& process() { return m_process; }
    const QString& err() const { return m_err; }

private:
    QProcess m_process;
    QString m_err;
};

} // namespace

class WizardProcessTest : public QObject
{
    Q_OBJECT

private:
    // Shared by all programs started here, so the third start differs from the first by its
    // package, not by its runtime directory.
    QTemporaryDir m_runtime;

    void makePackage(PackageFolder& pkg, const QString& pid = QStringLiteral("0051"))
    {
        pkg.write({ { QStringLiteral("main-fw.bin"), 5000 } }, 1, 0,
                  pid == QStringLiteral("0051") ? QString() : QStringLiteral("PID=%1").arg(pid));
        installProgram(pkg);
    }

private slots:
    void initTestCase() { QVERIFY(m_runtime.isValid()); }

    // Without a display the wizard ends with a message and exit code 1.
    void noDisplayIsAClearFailure_data()
    {
        QTest::addColumn<QStringList>("addEnv");
        QTest::addColumn<QString>("message");
        QTest::newRow("nothing set") << QStringList {} << QStringLiteral("the wizard needs a display");
        QTest::newRow("display that is not there")
            << QStringList { QStringLiteral("DISPLAY=:97") } << QStringLiteral("cannot open the display");
    }

    void noDisplayIsAClearFailure()
    {
        QFETCH(QStringList, addEnv);
        QFETCH(QString, message);
        PackageFolder pkg;
        makePackage(pkg);
        // QT_QPA_PLATFORM goes too, since an inherited platform such as offscreen would let the
        // wizard start without a display.
        Program p(pkg, m_runtime.path(),
                  { QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"),
                    QStringLiteral("QT_QPA_PLATFORM") },
                  addEnv);
        QVERIFY(p.process().waitForFinished(kStartLimitMs));
        QCOMPARE(p.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.process().exitCode(), 1);
        QVERIFY2(p.err().contains(message), qPrintable(p.err()));
    }

    void secondStartWakesTheRunningWizard()
    {
        PackageFolder pkg;
        makePackage(pkg);
        Program first(pkg, m_runtime.path());
        // The second start must wait for this line, or the two would race to be the first.
        QTRY_VERIFY_WITH_TIMEOUT(first.err().contains(QStringLiteral("FWDL: wizard shown: page 0")),
                                 kStartLimitMs);
        QVERIFY(!first.err().contains(QStringLiteral("instance message")));

        Program second(pkg, m_runtime.path());
        QVERIFY(second.process().waitForFinished(kStartLimitMs));
        // Only the low eight bits of an exit status survive: 256 - 5 = 251.
        QCOMPARE(second.process().exitCode(), 251); // -5
        QVERIFY2(second.err().contains(QStringLiteral("another update of this printer family")),
                 qPrintable(second.err()));
        QTRY_VERIFY_WITH_TIMEOUT(
            first.err().contains(QStringLiteral("FWDL: instance message: BringWindowToFront = 1")),
            kStartLimitMs);
        QCOMPARE(first.process().state(), QProcess::Running);

        // Another printer family runs beside it and wakes nobody.
        PackageFolder other;
        makePackage(other, QStringLiteral("0052"));
        Program third(other, m_runtime.path());
        QTRY_VERIFY_WITH_TIMEOUT(third.err().contains(QStringLiteral("FWDL: wizard shown: page 0")),
                                 kStartLimitMs);
        // Still the one message from the second start; one from the third would make it 2.
        QCOMPARE(first.err().count(QStringLiteral("instance message")), 1);
    }
};

QTEST_GUILESS_MAIN(WizardProcessTest)
#include "WizardProcessTest.moc"

// The session block against a stand-in of the login manager on a private bus:
// the inhibitor is asked for with the right arguments, held while the block
// lives and given back when it goes.
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <SessionBlock.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

// An upper bound in milliseconds, not a delay: the waits that use it return as soon as their
// condition holds.
constexpr int kBusLimitMs = 20000;

// org.freedesktop.login1.Manager.Inhibit, as logind answers it: a descriptor
// whose closing ends the inhibitor. Each answer's other end stays here.
class LoginManagerStandIn : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // Only the write ends are left to close, as Inhibit closes its own read end. No lock is taken,
    // because the object is deleted after the service thread has ended.
    ~LoginManagerStandIn() override
    {
        for (int fd : m_writeEnds)
            ::close(fd);
    }
    // Inhibit appends on the service thread while the test reads here, so the caller gets a copy
    // made under the lock.
    QStringList calls() const
    {
        QMutexLocker lock(&m_guard);
        return m_calls;
    }
    // Whether every copy of the descriptor handed out by call `i` is closed.
    bool released(int i) const
    {
        QMutexLocker lock(&m_guard);
        // A pipe's write end reports POLLERR once no read end is open in any process; until then
        // an empty pipe shows just POLLOUT. The zero time-out makes this a snapshot that doesn't
        // wait.
        pollfd p { m_writeEnds.at(static_cast<std::size_t>(i)), POLLOUT, 0 };
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
    }

public slots:
    // Runs on the service thread. The slot's name and its four strings form the D-Bus method that
    // callers see, so renaming it or changing its parameters breaks the call.
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode)
    {
        int fds[2];
        // O_CLOEXEC keeps both ends out of programs started later, where an inherited read end
        // would hold the inhibitor open. A failed pipe records nothing, so the two lists stay the
        // same length.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        QDBusUnixFileDescriptor answer(fds[0]); // takes a copy
        ::close(fds[0]);
        QMutexLocker lock(&m_guard);
        m_calls << QStringList { what, who, why, mode }.join(QLatin1Char('|'));
        // Appended under the same lock as the call's text: index i in both lists means the same
        // call.
        m_writeEnds.push_back(fds[1]);
        return answer;
    }

private:
    // Covers both lists below, which the service thread writes and the test thread reads.
    mutable QMutex m_guard;
    QStringList m_calls;
    std::vector<int> m_writeEnds;
};

} // namespace

// The order of the test functions matters: they run as declared, and the last one registers the
// login manager's name, which stays on the bus until cleanupTestCase. A test that needs the name
// absent must stand before it.
class SessionBlockTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QThread m_serviceThread;
    LoginManagerStandIn* m_manager = nullptr;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // With unix:dir the daemon picks the socket's name inside the temporary folder, so the
        // full address is known only once the daemon prints it.
        config.write(
            QStringLiteral(
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:dir=%1</listen>\n"
                "<auth>EXTERNAL</auth><policy context=\"default\">\n"
                "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>\n"
                "<allow receive_sender=\"*\"/></policy></busconfig>\n")
                .arg(m_dir.path())
                .toUtf8());
        config.close();
        // Without forking, the daemon stays the child that cleanupTestCase can kill. The address
        // goes to descriptor 1, the standard output read below.
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       { QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                         QStringLiteral("--print-address=1") });
        QVERIFY2(m_daemon.waitForStarted(kBusLimitMs), "dbus-daemon does not start");
        QTRY_VERIFY_WITH_TIMEOUT(m_daemon.canReadLine(), kBusLimitMs);
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        QVERIFY(!m_address.isEmpty());
    }

    void cleanupTestCase()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("login-standin"));
        m_serviceThread.quit();
        m_serviceThread.wait();
        delete m_manager;
        m_daemon.kill();
        m_daemon.waitForFinished();
    }

    // Before the stand-in owns its name: no inhibitor, and the block says why.
    void noLoginManagerNoInhibitor()
    {
        wizard::SessionBlock block(m_address);
        QVERIFY(!block.holdsInhibitor());
        QVERIFY(!block.inhibitorProblem().isEmpty());
    }

    void noBusNoInhibitor_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("empty") << QString();
        QTest::newRow("socket that is not there") << QStringLiteral("unix:path=") + m_dir.filePath("none");
    }

    void noBusNoInhibitor()
    {
        QFETCH(QString, address);
        wizard::SessionBlock block(address);
        QVERIFY(!block.holdsInhibitor());
    }

    // A socket that accepts and never speaks: the block gives up after its
    // time-out (Qt's own connection would wait forever).
    void silentBusNoInhibitor()
    {
        QProcess silent;
        const QString path = m_dir.filePath(QStringLiteral("silent"));
        // The script prints its line only after listen(), so the socket exists once that line is
        // read. It keeps accepted connections in a list, since dropping them would close them and
        // the bus would no longer be silent.
        silent.start(QStringLiteral("python3"),
                     { QStringLiteral("-c"),
                       QStringLiteral("import socket,sys,time\n"
                                      "s=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen(4)\n"
                                      "print('ready',flush=True)\nc=[]\n"
                                      "while True: c.append(s.accept())\n"),
                       path });
        QTRY_VERIFY_WITH_TIMEOUT(silent.canReadLine(), kBusLimitMs);
        QElapsedTimer t;
        t.start();
        {
            wizard::SessionBlock block(QStringLiteral("unix:path=") + path, 1000);
            QVERIFY(!block.holdsInhibitor());
        }
        // The limit is ten times the block's 1000 ms, which leaves room for a slow machine. The
        // inner scope puts the block's destruction inside the measured time too.
        QVERIFY2(t.elapsed() < 10000, "the block waited far beyond its time-out");
        silent.kill();
        silent.waitForFinished();
    }

    void inhibitorHeldWhileTheBlockLives()
    {
        m_manager = new LoginManagerStandIn;
        m_manager->moveToThread(&m_serviceThread);
        m_serviceThread.start();
        QDBusConnection service = QDBusConnection::connectToBus(m_address, QStringLiteral("login-standin"));
        QVERIFY(service.isConnected());
        // The object is registered before the name, so whoever finds the name on the bus also
        // finds the object.
        QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/login1"), m_manager,
                                       QDBusConnection::ExportAllSlots));
        QVERIFY(service.registerService(QStringLiteral("org.freedesktop.login1")));

        // The second round shows that a new block asks again after a release: round 1 expects two
        // calls in all and checks descriptor 1, not the one already closed.
        for (int round = 0; round < 2; ++round) {
            {
                wizard::SessionBlock block(m_address);
                QVERIFY2(block.holdsInhibitor(), qPrintable(block.inhibitorProblem()));
                QCOMPARE(m_manager->calls().size(), round + 1);
                QCOMPARE(m_manager->calls().at(round),
                         QStringLiteral("shutdown:sleep|prnflash|firmware update in progress|block"));
                QVERIFY(!m_manager->released(round));
            }
            // Copies of the descriptor may close slightly after the block is gone, so the release
            // is awaited rather than checked once.
            QTRY_VERIFY_WITH_TIMEOUT(m_manager->released(round), kBusLimitMs);
        }
    }
};

QTEST_GUILESS_MAIN(SessionBlockTest)
#include "SessionBlockTest.moc"

// The session block against a stand-in of the login manager on a private bus:
// the inhibitor is asked for with the right arguments, held while the block
// lives and given back when it goes. Against a bus that stops talking at any
// step of the request, the block gives up within its time-out.
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <fcntl.h>
#include <platform/SessionBlock.h>
#include <platform/UniqueFd.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBusLimitMs = 20000;

// org.freedesktop.login1.Manager.Inhibit, as logind answers it: a descriptor
// whose closing ends the inhibitor. Each answer's other end stays here.
class LoginManagerStandIn : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~LoginManagerStandIn() override
    {
        for (int fd : m_writeEnds)
            ::close(fd);
    }
    QStringList calls() const
    {
        QMutexLocker lock(&m_guard);
        return m_calls;
    }
    // Whether every copy of the descriptor handed out by call `i` is closed.
    bool released(int i) const
    {
        QMutexLocker lock(&m_guard);
        pollfd p { m_writeEnds.at(static_cast<std::size_t>(i)), POLLOUT, 0 };
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        QDBusUnixFileDescriptor answer(fds[0]); // takes a copy
        ::close(fds[0]);
        QMutexLocker lock(&m_guard);
        m_calls << QStringList { what, who, why, mode }.join(QLatin1Char('|'));
        m_writeEnds.push_back(fds[1]);
        return answer;
    }

private:
    mutable QMutex m_guard;
    QStringList m_calls;
    std::vector<int> m_writeEnds;
};

// A listening stream socket at `path`; invalid when it cannot be made.
platform::UniqueFd listenAt(const QString& path)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const QByteArray p = path.toLocal8Bit();
    if (static_cast<std::size_t>(p.size()) >= sizeof(addr.sun_path))
        return {};
    std::copy(p.begin(), p.end(), addr.sun_path);
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0
        || ::listen(fd.get(), 4) != 0)
        return {};
    return fd;
}

// A bus that follows the protocol up to one step and then says nothing more
// (or, in the last script, dribbles a reply that never ends). It answers one
// client at a time.
class FakeBus
{
public:
    enum class Script {
        NeverAnswers, // takes the connection, answers nothing
        SilentAfterAuth, // accepts the authentication, then nothing
        SilentAfterFdAgreement, // agrees to pass descriptors, then nothing
        SilentAfterHello, // answers Hello, never Inhibit
        Dribbles, // starts a reply and sends one byte of it every 50 ms
    };

    FakeBus(const QString& path, Script script)
        : m_script(script)
    {
        m_listen = listenAt(path);
        if (!m_listen)
            return;
        m_thread = std::jthread([this](const std::stop_token& stop) { serve(stop); });
    }

    bool listening() const { return m_listen.valid(); }

private:
    static bool waitReadable(int fd, const std::stop_token& stop)
    {
        while (!stop.stop_requested()) {
            pollfd p { fd, POLLIN, 0 };
            if (::poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    }

    void serve(const std::stop_token& stop)
    {
        while (waitReadable(m_listen.get(), stop)) {
            const platform::UniqueFd client(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client)
                talk(client.get(), stop);
        }
    }

    static void say(int fd, const std::string& bytes)
    {
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    void talk(int fd, const std::stop_token& stop)
    {
        // The reply to Hello (serial 1): ":1.1", little-endian.
        static const std::string kHelloReply("l\x02\x00\x01\x09\0\0\0\x01\0\0\0\x0f\0\0\0"
                                             "\x05\x01u\0\x01\0\0\0"
                                             "\x08\x01g\0\x01s\0\0"
                                             "\x04\0\0\0:1.1\0",
                                             41);
        // The start of a reply whose 4096-byte body never arrives whole.
        static const std::string kEndlessReply("l\x02\x00\x01\x00\x10\0\0\x07\0\0\0\x0f\0\0\0", 16);
        std::string lines;
        bool begun = false;
        while (!stop.stop_requested()) {
            pollfd p { fd, POLLIN, 0 };
            const int ready = ::poll(&p, 1, 50);
            if (begun && m_script == Script::Dribbles)
                say(fd, std::string(1, '\0'));
            if (ready <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                return;
            if (begun)
                continue; // messages: never answered
            lines.append(buf, static_cast<std::size_t>(n));
            for (auto end = lines.find("\r\n"); end != std::string::npos; end = lines.find("\r\n")) {
                std::string line = lines.substr(0, end);
                lines.erase(0, end + 2);
                if (!line.empty() && line.front() == '\0')
                    line.erase(0, 1);
                if (line.starts_with("AUTH ") && m_script != Script::NeverAnswers)
                    say(fd, "OK 0123456789abcdef0123456789abcdef\r\n");
                else if (line == "NEGOTIATE_UNIX_FD" && m_script != Script::SilentAfterAuth)
                    say(fd, "AGREE_UNIX_FD\r\n");
                else if (line == "BEGIN") {
                    begun = true;
                    if (m_script == Script::SilentAfterHello)
                        say(fd, kHelloReply);
                    else if (m_script == Script::Dribbles)
                        say(fd, kEndlessReply);
                }
            }
        }
    }

    Script m_script;
    platform::UniqueFd m_listen;
    std::jthread m_thread; // last: stopped and joined before the socket closes
};

// A bus that answers any client's handshake with the same words, as a real
// bus answers the handshake sent at once, and then holds or closes the
// connection; or, without words, one that never accepts a connection.
class CannedBus
{
public:
    CannedBus(const QString& path, const QByteArray& words, bool closes)
        : m_words(words)
        , m_closes(closes)
    {
        m_listen = listenAt(path);
        if (!m_listen)
            return;
        if (!m_words.isEmpty())
            m_thread = std::jthread([this](const std::stop_token& stop) { serve(stop); });
    }

    bool listening() const { return m_listen.valid(); }

private:
    void serve(const std::stop_token& stop)
    {
        std::vector<platform::UniqueFd> held;
        while (!stop.stop_requested()) {
            pollfd p { m_listen.get(), POLLIN, 0 };
            if (::poll(&p, 1, 20) <= 0)
                continue;
            platform::UniqueFd client(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // The whole handshake first: a client still sending it when the
            // bus hangs up finds a different end.
            std::string heard;
            while (!stop.stop_requested() && heard.find("BEGIN\r\n") == std::string::npos) {
                pollfd c { client.get(), POLLIN, 0 };
                char buf[256];
                const ssize_t n = ::poll(&c, 1, 20) > 0 ? ::recv(client.get(), buf, sizeof(buf), 0) : -1;
                if (n == 0)
                    break;
                if (n > 0)
                    heard.append(buf, static_cast<std::size_t>(n));
            }
            (void)::send(client.get(), m_words.constData(), static_cast<std::size_t>(m_words.size()),
                         MSG_NOSIGNAL);
            if (!m_closes)
                held.push_back(std::move(client));
        }
    }

    QByteArray m_words;
    bool m_closes;
    platform::UniqueFd m_listen;
    std::jthread m_thread; // last: stopped and joined before the socket closes
};

} // namespace

Q_DECLARE_METATYPE(FakeBus::Script)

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

    void noBusNoInhibitor_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("empty") << QString();
        QTest::newRow("socket that is not there") << QStringLiteral("unix:path=") + m_dir.filePath("none");
    }

    void noBusNoInhibitor()
    {
        QFETCH(QString, address);
        platform::SessionBlock block(address.toStdString());
        QVERIFY(!block.holdsInhibitor());
    }

    // Before the stand-in owns its name the bus answers the call with an error
    // at once: the block does not wait out its time-out.
    void noLoginManagerAnswersPromptly()
    {
        QElapsedTimer t;
        t.start();
        platform::SessionBlock block(m_address.toStdString(), 10000);
        QVERIFY(!block.holdsInhibitor());
        QVERIFY2(block.inhibitorProblem().find("ServiceUnknown") != std::string::npos,
                 block.inhibitorProblem().c_str());
        QVERIFY2(t.elapsed() < 5000, "the block waited for an answer the bus had given");
    }

    // A bus that stops talking at any step of the request: the whole request
    // (handshake, Hello, Inhibit) ends within the time-out, without an
    // inhibitor and without taking the process down.
    void silentBusNoInhibitor_data()
    {
        QTest::addColumn<FakeBus::Script>("script");
        QTest::addColumn<QString>("step"); // where the request waited
        QTest::newRow("never answers") << FakeBus::Script::NeverAnswers << "authentication";
        QTest::newRow("silent after authentication")
            << FakeBus::Script::SilentAfterAuth << "descriptor passing";
        QTest::newRow("silent after descriptor agreement")
            << FakeBus::Script::SilentAfterFdAgreement << "Hello and Inhibit";
        QTest::newRow("silent after Hello") << FakeBus::Script::SilentAfterHello << "Hello and Inhibit";
        QTest::newRow("dribbles a reply") << FakeBus::Script::Dribbles << "Hello and Inhibit";
    }

    void silentBusNoInhibitor()
    {
        QFETCH(FakeBus::Script, script);
        QFETCH(QString, step);
        const QString path = m_dir.filePath(QStringLiteral("silent-%1").arg(static_cast<int>(script)));
        const FakeBus bus(path, script);
        QVERIFY(bus.listening());
        constexpr int kTimeoutMs = 1000;
        QElapsedTimer t;
        t.start();
        {
            platform::SessionBlock block(("unix:path=" + path).toStdString(), kTimeoutMs);
            QVERIFY(!block.holdsInhibitor());
            // Given up for the time, not for anything the bus said.
            const std::string& problem = block.inhibitorProblem();
            QVERIFY2(problem.find("no answer") != std::string::npos, problem.c_str());
            QVERIFY2(problem.find("(" + step.toStdString() + ")") != std::string::npos, problem.c_str());
        }
        QVERIFY2(t.elapsed() < kTimeoutMs + 3000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    }

    // A bus whose handshake answer ends the request ends it at once, with the
    // reason; one that never takes the connection costs the time-out.
    void handshakeAnswerNoInhibitor_data()
    {
        QTest::addColumn<QByteArray>("words"); // empty: never accepts
        QTest::addColumn<bool>("closes");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<bool>("prompt");
        const QByteArray ok = "DATA\r\nOK 0123456789abcdef0123456789abcdef\r\n";
        QTest::newRow("never accepts") << QByteArray() << false
                                       << "no answer from the bus within 1000 ms "
                                          "(authentication)"
                                       << false;
        QTest::newRow("refuses") << QByteArray("REJECTED EXTERNAL\r\n") << false
                                 << "the bus refuses us (authentication)" << true;
        QTest::newRow("no descriptors")
            << ok + "ERROR\r\n"
            << false << "the bus cannot pass descriptors (descriptor passing)" << true;
        QTest::newRow("closes after OK")
            << ok << true << "the bus closed the connection (descriptor passing)" << true;
    }

    void handshakeAnswerNoInhibitor()
    {
        QFETCH(QByteArray, words);
        QFETCH(bool, closes);
        QFETCH(QString, problem);
        QFETCH(bool, prompt);
        const QString path = m_dir.filePath(QStringLiteral("canned-%1").arg(QTest::currentDataTag()));
        const CannedBus bus(path, words, closes);
        QVERIFY(bus.listening());
        constexpr int kTimeoutMs = 1000;
        QElapsedTimer t;
        t.start();
        {
            platform::SessionBlock block(("unix:path=" + path).toStdString(), kTimeoutMs);
            QVERIFY(!block.holdsInhibitor());
            QCOMPARE(QString::fromStdString(block.inhibitorProblem()), problem);
        }
        const qint64 tookMs = t.elapsed();
        QVERIFY2(tookMs < (prompt ? kTimeoutMs / 2 : kTimeoutMs + 3000),
                 qPrintable(QStringLiteral("took %1 ms").arg(tookMs)));
    }

    void inhibitorHeldWhileTheBlockLives()
    {
        m_manager = new LoginManagerStandIn;
        m_manager->moveToThread(&m_serviceThread);
        m_serviceThread.start();
        QDBusConnection service = QDBusConnection::connectToBus(m_address, QStringLiteral("login-standin"));
        QVERIFY(service.isConnected());
        QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/login1"), m_manager,
                                       QDBusConnection::ExportAllSlots));
        QVERIFY(service.registerService(QStringLiteral("org.freedesktop.login1")));

        for (int round = 0; round < 2; ++round) {
            {
                platform::SessionBlock block(m_address.toStdString());
                QVERIFY2(block.holdsInhibitor(), block.inhibitorProblem().c_str());
                QCOMPARE(m_manager->calls().size(), round + 1);
                QCOMPARE(m_manager->calls().at(round),
                         QStringLiteral("shutdown:sleep|prnflash|firmware update in progress|block"));
                QVERIFY(!m_manager->released(round));
            }
            QTRY_VERIFY_WITH_TIMEOUT(m_manager->released(round), kBusLimitMs);
        }
    }
};

QTEST_GUILESS_MAIN(SessionBlockTest)
#include "SessionBlockTest.moc"

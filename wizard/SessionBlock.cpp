/*
 * Keeps the computer and the desktop session up while the object lives: it cancels session-end
 * requests and takes a shutdown and sleep inhibitor from logind. The bus is first probed over a
 * plain socket with a time limit, and only if it answers does Qt connect. The descriptor in
 * logind's reply is the inhibitor, held by m_inhibitor. A failure on the bus side is only noted in
 * m_problem, and the session refusal stays in force.
 */
#include "SessionBlock.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QGuiApplication>
#include <QSessionManager>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wizard {

namespace {

// Each block talks to the bus over a connection of its own name.
QString connectionName()
{
    // Qt shares one connection among the users of a name. Numbered names, prnflash-inhibit-0 and
    // then prnflash-inhibit-1, keep one block from disconnecting another's.
    static std::atomic<unsigned> next { 0 };
    return QStringLiteral("prnflash-inhibit-%1").arg(next.fetch_add(1));
}

// The socket of a "unix:path=..." or "unix:abstract=..." address (the first
// of several), or false for any other transport.
bool unixSocketOf(const QString& address, sockaddr_un& out, socklen_t& length)
{
    const QString first = address.section(QLatin1Char(';'), 0, 0);
    if (!first.startsWith(QLatin1String("unix:")))
        return false;
    out = {};
    out.sun_family = AF_UNIX;
    for (const QString& pair : first.mid(5).split(QLatin1Char(','))) {
        const QString key = pair.section(QLatin1Char('='), 0, 0);
        const QByteArray value = QByteArray::fromPercentEncoding(pair.section(QLatin1Char('='), 1).toUtf8());
        const bool abstract = key == QLatin1String("abstract");
        // Other keys, such as guid, are passed over. The spare byte in the size check is for the
        // zero in front of an abstract name or behind a path.
        if ((key != QLatin1String("path") && !abstract) || value.isEmpty()
            || static_cast<std::size_t>(value.size()) + 1 > sizeof(out.sun_path))
            continue;
        const std::size_t offset = abstract ? 1 : 0; // an abstract name starts with a zero byte
        std::memcpy(out.sun_path + offset, value.constData(), static_cast<std::size_t>(value.size()));
        // Either kind counts size + 1 bytes: an abstract name its leading zero, a path its closing
        // one, already there from the clearing above. Abstract names are compared by length, so
        // counting a closing zero too would name another socket.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset
                                        + static_cast<std::size_t>(value.size()) + (abstract ? 0 : 1));
        return true;
    }
    return false;
}

// Whether a bus answers its first handshake step within `timeoutMs`. Qt's
// connection waits without a limit for a bus that accepts and never speaks;
// the update must not hang on such a bus.
bool busAnswers(const QString& address, int timeoutMs, QString& problem)
{
    sockaddr_un addr {};
    socklen_t length = 0;
    if (!unixSocketOf(address, addr, length)) {
        problem = QStringLiteral("not a local socket address: ") + address;
        return false;
    }
    // Non-blocking, so connect, send and recv return at once and the poll below is the only wait.
    const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        problem = QStringLiteral("no bus at ") + address;
        return false;
    }
    // A zero byte, then the EXTERNAL mechanism with our user id in hexadecimal digits.
    const std::string uid = std::to_string(::getuid());
    std::string hello(1, '\0');
    hello += "AUTH EXTERNAL ";
    for (const char c : uid) {
        static const char kHex[] = "0123456789abcdef";
        // Each character of the decimal id becomes two digits: '1' is 0x31, so user 1000 is sent
        // as 31303030.
        hello += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
        hello += kHex[static_cast<unsigned char>(c) & 0xF];
    }
    hello += "\r\n";
    if (::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        problem = QStringLiteral("the bus does not take the handshake");
        return false;
    }
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole reply; a limit for each read would start afresh with every
    // byte of a slow bus.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string reply;
    while (reply.find("\r\n") == std::string::npos && reply.size() < 512) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p { fd.get(), POLLIN, 0 };
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            problem = QStringLiteral("the bus does not answer");
            return false;
        }
        char buf[256];
        const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
        if (n <= 0) {
            problem = QStringLiteral("the bus closed the connection");
            return false;
        }
        reply.append(buf, static_cast<std::size_t>(n));
    }
    // rfind from position 0 can match only at the very start, so a REJECTED line fails here.
    if (reply.rfind("OK ", 0) != 0) {
        problem = QStringLiteral("the bus refuses us");
        return false;
    }
    // The probe's socket closes on return with the handshake unfinished; Qt opens a connection of
    // its own.
    return true;
}

} // namespace

QString SystemBusAddress()
{
    const QByteArray env = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    return env.isEmpty() ? QStringLiteral("unix:path=/run/dbus/system_bus_socket")
                         : QString::fromLocal8Bit(env);
}

SessionBlock::SessionBlock(const QString& busAddress, int timeoutMs)
{
    // Without a GUI application there is no session request to refuse, and only the inhibitor is
    // tried.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        m_commitRefusal
            = QObject::connect(app, &QGuiApplication::commitDataRequest, [](QSessionManager& manager) {
                  // A half-written firmware can leave a printer unusable.
                  manager.allowsInteraction();
                  manager.cancel();
              });
    }
    if (busAddress.isEmpty())
        m_problem = QStringLiteral("no bus");
    else
        TakeInhibitor(busAddress, timeoutMs);
}

SessionBlock::~SessionBlock()
{
    // The handler is tied to the application, not to this object, so without this it would go on
    // cancelling session ends after the block is gone.
    QObject::disconnect(m_commitRefusal);
    // Closing the descriptor ends the inhibitor (m_inhibitor's owner does it).
}

void SessionBlock::TakeInhibitor(const QString& busAddress, int timeoutMs)
{
    if (!busAnswers(busAddress, timeoutMs, m_problem))
        return;
    const QString name = connectionName();
    {
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress, name);
        if (!bus.isConnected()) {
            m_problem = bus.lastError().message();
        } else {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
            call << QStringLiteral("shutdown:sleep") << QStringLiteral("prnflash")
                 << QStringLiteral("firmware update in progress") << QStringLiteral("block");
            const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
                m_problem
                    = reply.errorMessage().isEmpty() ? QStringLiteral("no reply") : reply.errorMessage();
            } else {
                const auto fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
                // The reply's copy closes with the reply: keep one of our own.
                if (fd.isValid())
                    m_inhibitor.reset(::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
                if (!m_inhibitor)
                    m_problem = QStringLiteral("no descriptor in the reply");
            }
        }
    }
    // Done outside the scope, when the local connection handle is gone, and on the failure paths
    // too. The inhibitor outlasts the connection because it hangs on the duplicated descriptor.
    QDBusConnection::disconnectFromBus(name);
}

} // namespace wizard

#include "SessionBlock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QGuiApplication>
#include <QSessionManager>
#include <atomic>
#include <fcntl.h>

namespace wizard {

namespace {

// Each block talks to the bus over a connection of its own name.
QString connectionName()
{
    static std::atomic<unsigned> next { 0 };
    return QStringLiteral("prnflash-inhibit-%1").arg(next.fetch_add(1));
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
    QObject::disconnect(m_commitRefusal);
    // Closing the descriptor ends the inhibitor (m_inhibitor's owner does it).
}

void SessionBlock::TakeInhibitor(const QString& busAddress, int timeoutMs)
{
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
    QDBusConnection::disconnectFromBus(name);
}

} // namespace wizard

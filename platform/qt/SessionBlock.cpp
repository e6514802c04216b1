/*
 * Resists the end of a desktop session in two ways: a Qt handler that cancels the session
 * manager's commit request, and a login inhibitor requested over the bus.
 */
#include "platform/SessionBlock.h"

#include <QGuiApplication>
#include <QSessionManager>

namespace platform {

SessionBlock::SessionBlock(const std::string& busAddress, int timeoutMs)
{
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        m_commitRefusal
            = QObject::connect(app, &QGuiApplication::commitDataRequest, [](QSessionManager& manager) {
                  // A half-written firmware can leave a printer unusable.
                  manager.allowsInteraction();
                  manager.cancel();
              });
    }
    m_inhibitor = LoginInhibitor::take(
        busAddress, { "shutdown:sleep", "prnflash", "firmware update in progress", "block" }, timeoutMs);
}

SessionBlock::~SessionBlock()
{
    // The connection belongs to the application object, so without this the refusal would outlast
    // the block.
    QObject::disconnect(m_commitRefusal);
}

} // namespace platform

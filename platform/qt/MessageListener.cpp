/*
 * Turns datagrams that reach a message window into handler calls made from the Qt event loop:
 * create() opens the window, the constructor ties a read notifier to its descriptor, and each
 * activation runs drain().
 */
#include "platform/MessageListener.h"

#include <QSocketNotifier>

namespace platform {

std::unique_ptr<MessageListener> MessageListener::create(const std::string& windowClass,
                                                         const std::string& title, Handler onMessage)
{
    std::unique_ptr<MessageWindow> window = MessageWindow::create(windowClass, title);
    if (!window)
        return nullptr;
    return std::unique_ptr<MessageListener>(new MessageListener(std::move(window), std::move(onMessage)));
}

// Members initialise in declaration order and the notifier takes its descriptor from m_window, so
// the class must declare m_window first.
MessageListener::MessageListener(std::unique_ptr<MessageWindow> window, Handler onMessage)
    : m_window(std::move(window))
    , m_onMessage(std::move(onMessage))
    , m_notifier(std::make_unique<QSocketNotifier>(m_window->fd(), QSocketNotifier::Read))
{
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { drain(); });
}

MessageListener::~MessageListener() = default;

void MessageListener::drain()
{
    // Everything queued now: one wake-up may stand for several datagrams.
    while (const auto m = m_window->receive(0))
        m_onMessage(*m);
}

} // namespace platform

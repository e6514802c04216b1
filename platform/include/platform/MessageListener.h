// A message window (Messages.h) watched by the Qt event loop: each message
// that reaches it is handed to a callback on the thread that created the
// listener, for as long as the listener lives. Target platform_qt.
#pragma once

#include <functional>
#include <memory>
#include <platform/Messages.h>
#include <string>

class QSocketNotifier;

namespace platform {

class MessageListener
{
public:
    using Handler = std::function<void(const Message&)>;

    // Opens the window for class and title (see MessageWindow::create) and
    // watches it; null when the window cannot be opened.
    static std::unique_ptr<MessageListener> create(const std::string& windowClass, const std::string& title,
                                                   Handler onMessage);
    ~MessageListener();
    MessageListener(const MessageListener&) = delete;
    MessageListener& operator=(const MessageListener&) = delete;

    WindowTarget target() const { return m_window->target(); }

private:
    MessageListener(std::unique_ptr<MessageWindow> window, Handler onMessage);
    void drain();

    std::unique_ptr<MessageWindow> m_window;
    Handler m_onMessage;
    std::unique_ptr<QSocketNotifier> m_notifier; // last: stops watching before the window closes
};

} // namespace platform

// A small stand-in for window messages between processes. A window that wants
// messages owns a Unix datagram socket in the user's runtime folder, named from
// its class and title; finding a window finds that socket, posting sends one
// non-blocking datagram, broadcasting sends one to every socket there.
// Datagram format (text, one line, ASCII):
//   "PRNMSG 1 <message> <wParam> <lParam>[ <registered-name>]"
// with the three numbers in decimal; a registered message carries its name, and
// receivers derive the number from the name. A single trailing '\n' is
// accepted; anything else that does not match is ignored by the receiver, and
// so is a datagram from another user.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <platform/UniqueFd.h>
#include <string>

namespace platform {

struct Message
{
    uint32_t message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
    std::string registeredName; // empty unless a registered message
};

// Same name, same number, in every process: a value in 0xC000..0xFFFF (names
// compared without regard to ASCII case). 0 for an empty name, one longer than
// 255 bytes or one with control characters. Two names may share a number;
// the receiver still sees which name was posted.
uint32_t registerWindowMessage(const std::string& name);

// The folder of the message sockets (created 0700 when missing).
std::string messageFolder();

class WindowTarget
{
public:
    explicit WindowTarget(std::string socketPath)
        : m_path(std::move(socketPath))
    {
    }
    const std::string& socketPath() const { return m_path; }

private:
    std::string m_path;
};

// The window whose class and title match exactly, if such a socket exists and
// someone is bound to it.
std::optional<WindowTarget> findWindow(const std::string& windowClass, const std::string& title);

// Posts without waiting; false when the datagram could not be delivered (also
// when the receiver's queue is full: a Unix datagram socket queues only
// net.unix.max_dgram_qlen datagrams, 10 by default).
bool postMessage(const WindowTarget& target, uint32_t message, uint64_t wParam, int64_t lParam);

// As postMessage, but waits up to `timeoutMs` for room in a full queue. For the
// messages that must not be lost (a final result after a stream of progress).
bool postMessageWait(const WindowTarget& target, uint32_t message, uint64_t wParam, int64_t lParam,
                     int timeoutMs);

// Posts to every window; returns how many took it.
int broadcastMessage(uint32_t message, uint64_t wParam, int64_t lParam);

class MessageWindow
{
public:
    // Binds the socket for class and title; null when that fails or a live
    // window with the same class and title exists (a stale socket is replaced).
    static std::unique_ptr<MessageWindow> create(const std::string& windowClass, const std::string& title);
    ~MessageWindow();
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    int fd() const { return m_fd.get(); } // readable when a message waits (for event loops)
    // Next message, waiting up to `timeoutMs` (negative: forever); nullopt on time-out.
    std::optional<Message> receive(int timeoutMs);
    WindowTarget target() const { return WindowTarget(m_path); }

private:
    MessageWindow(UniqueFd fd, std::string path, UniqueFd lock);
    UniqueFd m_fd;
    std::string m_path;
    UniqueFd m_lockFd; // held for the window's life: one live window per class and title
};

} // namespace platform

// A loopback port that never answers a connection attempt, as a printer
// behind a filter that drops them: once the one place of its accept queue is
// taken, the system drops every further SYN unanswered.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

class SilentPort
{
public:
    SilentPort()
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(m_listen, 0);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::connect(m_taken, reinterpret_cast<sockaddr*>(&a), len);
    }
    ~SilentPort()
    {
        ::close(m_taken);
        ::close(m_listen);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int port() const { return m_port; }

private:
    int m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int m_taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); // the queue's one place
    int m_port = 0;
};

} // namespace testsupport

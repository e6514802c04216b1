// Helpers for the platform tests: a private runtime folder per test, so tests
// (and test runs) never see each other's windows and locks, and forked helpers.
#pragma once

#include "TestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace platformtest {

// Points XDG_RUNTIME_DIR at a fresh private folder for the object's life.
class PrivateRuntimeDir
{
public:
    PrivateRuntimeDir()
    {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            m_old = old;
        ::setenv("XDG_RUNTIME_DIR", m_dir.path().c_str(), 1);
    }
    ~PrivateRuntimeDir()
    {
        if (m_old)
            ::setenv("XDG_RUNTIME_DIR", m_old->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
    PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

    std::string path() const { return m_dir.path().string(); }
    std::string env() const { return "XDG_RUNTIME_DIR=" + path(); }

private:
    testsupport::TempDir m_dir;
    std::optional<std::string> m_old;
};

// A forked copy of the test process running `body`; its return value is the
// exit status. Killed and reaped on destruction when still running.
class Forked
{
public:
    explicit Forked(const std::function<int()>& body)
    {
        m_pid = ::fork();
        if (m_pid == 0)
            ::_exit(body());
    }
    ~Forked()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
    }
    Forked(const Forked&) = delete;
    Forked& operator=(const Forked&) = delete;

    bool started() const { return m_pid > 0; }
    void kill(int sig) { ::kill(m_pid, sig); }
    // Exit status as the shell sees it (128+signal when killed).
    int wait()
    {
        if (m_status)
            return *m_status;
        int st = 0;
        while (::waitpid(m_pid, &st, 0) < 0) {
            if (errno != EINTR)
                return -1;
        }
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return *m_status;
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// One-byte signals between a test and its forked helper.
class Pipe
{
public:
    Pipe()
    {
        if (::pipe2(m_fds, O_CLOEXEC) != 0)
            m_fds[0] = m_fds[1] = -1;
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool send(char c) { return ::write(m_fds[1], &c, 1) == 1; }
    // The byte, or 0 on end of file or error.
    char receive()
    {
        char c = 0;
        return ::read(m_fds[0], &c, 1) == 1 ? c : 0;
    }
    void closeRead() { closeFd(m_fds[0]); }
    void closeWrite() { closeFd(m_fds[1]); }

private:
    static void closeFd(int& fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int m_fds[2];
};

} // namespace platformtest

// A private CUPS scheduler: cupsd in the foreground with its own server root,
// state and spool folders under a folder of its own, listening only on a Unix
// socket there. Queues are made with the real lpadmin. For tests, benchmarks
// and the demonstration; nothing of it is reachable over a network.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace prncups {

class PrivateCups
{
public:
    // Starts cupsd in a fresh folder under `base` (empty: $TMPDIR or /tmp) and
    // waits (bounded) until it answers. Throws std::runtime_error with the
    // scheduler's words when it does not.
    explicit PrivateCups(const std::string& base = {});
    // Stops the scheduler and removes its folder.
    ~PrivateCups();
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    // The socket to name as the print server (CUPS_SERVER).
    const std::string& server() const { return m_socket; }
    // "CUPS_SERVER=<socket>", for child processes.
    std::vector<std::string> env() const;

    // Adds an enabled queue on `deviceUri`. With a make and model the queue gets
    // a small PPD of ours whose NickName it is (the scheduler takes the queue's
    // make-and-model from there); without one it is a raw queue. Throws with
    // lpadmin's words when it fails.
    void addQueue(const std::string& name, const std::string& deviceUri,
                  const std::string& makeAndModel = {});
    void removeQueue(const std::string& name);
    // Runs lpadmin with these arguments against the scheduler; its exit status
    // and what it said on stderr.
    int lpadmin(const std::vector<std::string>& args, std::string* err = nullptr) const;

    // True when cupsd and lpadmin are installed.
    static bool available();

    // The scheduler's error log, for failure messages.
    std::string log() const;

private:
    void stop();

    std::string m_dir;
    std::string m_socket;
    pid_t m_cupsd = -1;
};

} // namespace prncups

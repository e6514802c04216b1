// A private CUPS scheduler for tests: cupsd in the foreground with its own
// server root, state and spool folders under a temporary folder, listening only
// on a Unix socket there. Queues are made with the real lpadmin.
#pragma once

#include "TestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class CupsScheduler
{
public:
    // Starts cupsd and waits (bounded) until it answers; throws when it does not.
    CupsScheduler();
    ~CupsScheduler();
    CupsScheduler(const CupsScheduler&) = delete;
    CupsScheduler& operator=(const CupsScheduler&) = delete;

    // The socket to name as the print server (CUPS_SERVER).
    const std::string& server() const { return m_socket; }
    // "CUPS_SERVER=<socket>", for child processes.
    std::vector<std::string> env() const;

    // Adds an enabled queue on `deviceUri`. With a make and model, the queue
    // gets a small PPD of ours whose NickName it is (the scheduler takes the
    // queue's make-and-model from there); without one it is a raw queue.
    // Throws with lpadmin's words when it fails.
    void addQueue(const std::string& name, const std::string& deviceUri,
                  const std::string& makeAndModel = {});
    void removeQueue(const std::string& name);

    // The scheduler's error log, for failure messages.
    std::string log() const;

private:
    RunResult lpadmin(const std::vector<std::string>& args) const;

    TempDir m_dir;
    std::string m_socket;
    std::unique_ptr<ChildProcess> m_cupsd;
};

} // namespace testsupport

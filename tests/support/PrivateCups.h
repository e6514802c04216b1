// A private CUPS scheduler for tests: cupsd in the foreground with its own
// ServerRoot, spool, cache and state folders, listening only on a Unix socket
// in a temporary folder. Queues are made with lpadmin, without a driver.
// Clients reach it through CUPS_SERVER=<socket> (see server()).
#pragma once

#include "TestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class PrivateCups
{
public:
    // Starts cupsd and waits (bounded) until it answers. Throws
    // std::runtime_error when cupsd is missing or does not come up.
    PrivateCups();
    // Stops cupsd; the folders go with the temporary folder.
    ~PrivateCups();
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    // The socket path: the value of CUPS_SERVER for clients.
    const std::string& server() const { return m_socket; }
    // "CUPS_SERVER=<socket>", for a child's environment.
    std::string environment() const { return "CUPS_SERVER=" + m_socket; }

    // Adds (or changes) an enabled queue with that device URI; `extra` are
    // more lpadmin arguments. Throws std::runtime_error when lpadmin fails.
    void addQueue(const std::string& name, const std::string& deviceUri,
                  const std::vector<std::string>& extra = {});
    // The same with a driver description whose make-and-model (what the
    // print system reports as the queue's driver) is `makeAndModel`.
    void addQueueWithModel(const std::string& name, const std::string& deviceUri,
                           const std::string& makeAndModel);
    void removeQueue(const std::string& name);
    // `lpoptions -p NAME`: the queue's attributes as the client sees them.
    std::string queueOptions(const std::string& name) const;

    // True when cupsd and lpadmin are installed.
    static bool available();

private:
    TempDir m_dir;
    std::string m_socket;
    std::unique_ptr<ChildProcess> m_cupsd;
};

} // namespace testsupport

// A private CUPS scheduler for tests, in the form the USB library tests use:
// prncups::PrivateCups (lab/prncups), the one scheduler starter that the
// tests, the benchmarks and the demonstration share. cupsd runs in the
// foreground with its own folders, listening only on a Unix socket in a
// temporary folder; clients reach it through CUPS_SERVER=<socket>.
#pragma once

#include <memory>
#include <prncups/PrivateCups.h>
#include <string>
#include <vector>

namespace testsupport {

class PrivateCups
{
public:
    // Starts cupsd and waits (bounded) until it answers. Throws
    // std::runtime_error when cupsd is missing or does not come up.
    PrivateCups();
    ~PrivateCups();
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    // The socket path: the value of CUPS_SERVER for clients.
    const std::string& server() const { return m_cups->server(); }
    // "CUPS_SERVER=<socket>", for a child's environment.
    std::string environment() const { return "CUPS_SERVER=" + server(); }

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
    static bool available() { return prncups::PrivateCups::available(); }

private:
    std::unique_ptr<prncups::PrivateCups> m_cups;
};

} // namespace testsupport

/*
 * Passes the tests' queue calls on to the prncups::PrivateCups it owns, which lives as long as
 * this object. Only queueOptions starts a client program itself, with the socket in that child's
 * environment.
 */
#include "PrivateCups.h"

#include "TestSupport.h"

#include <chrono>
#include <stdexcept>

namespace testsupport {

PrivateCups::PrivateCups()
    : m_cups(std::make_unique<prncups::PrivateCups>())
{
}

PrivateCups::~PrivateCups() = default;

void PrivateCups::addQueue(const std::string& name, const std::string& deviceUri,
                           const std::vector<std::string>& extra)
{
    std::vector<std::string> args { "-p", name, "-v", deviceUri, "-E" };
    // The extra arguments follow -p, so that lpadmin applies them to this queue.
    args.insert(args.end(), extra.begin(), extra.end());
    std::string err;
    if (m_cups->lpadmin(args, &err) != 0)
        throw std::runtime_error("lpadmin " + name + " failed: " + err);
}

void PrivateCups::addQueueWithModel(const std::string& name, const std::string& deviceUri,
                                    const std::string& makeAndModel)
{
    m_cups->addQueue(name, deviceUri, makeAndModel);
}

std::string PrivateCups::queueOptions(const std::string& name) const
{
    // The client runs without the device emulation's preload, as the scheduler does.
    const std::vector<std::string> env { "LD_PRELOAD=", "UMOCKDEV_DIR=", environment() };
    // Only the standard output is returned; the exit status is not looked at, so a failed
    // lpoptions shows as text without the expected options.
    return runProgram({ "/usr/bin/lpoptions", "-p", name }, std::chrono::seconds(15), env).out;
}

void PrivateCups::removeQueue(const std::string& name)
{
    m_cups->lpadmin({ "-x", name });
}

} // namespace testsupport

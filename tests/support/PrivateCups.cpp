#include "PrivateCups.h"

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
    args.insert(args.end(), extra.begin(), extra.end());
    std::string err;
    if (m_cups->lpadmin(args, &err) != 0)
        throw std::runtime_error("lpadmin " + name + " failed: " + err);
}

void PrivateCups::removeQueue(const std::string& name)
{
    m_cups->lpadmin({ "-x", name });
}

} // namespace testsupport

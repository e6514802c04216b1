// Feeds arbitrary bytes to the targets-file reader, through a file as the
// program reads it and as text, and checks what it gives: the same answer
// both ways, every target a plain host with a numeric address or a host name
// to look up, and no message holding a control character.
#include "fleet/Targets.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <platform/UniqueFd.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

bool plain(const std::string& text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = fleet::parseTargetList(text);

    const platform::UniqueFd file(memfd_create("targets", MFD_CLOEXEC));
    if (!file || ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::abort();
    const auto read = fleet::readTargetFile("/proc/self/fd/" + std::to_string(file.get()));

    if (!parsed) {
        if (read || !plain(parsed.error) || !plain(read.error) || parsed.error.empty())
            std::abort();
        return 0;
    }
    // A file naming no printer is refused; otherwise both give the same list.
    if (parsed->empty() != !read)
        std::abort();
    if (read && read->size() != parsed->size())
        std::abort();
    for (const fleet::TargetSpec& t : *parsed) {
        if (t.host.empty() || !plain(t.host) || !plain(t.community) || t.origin.empty())
            std::abort();
        if (!t.address.empty() && (t.address != t.host || !fleet::numericAddress(t.address)))
            std::abort();
    }
    return 0;
}

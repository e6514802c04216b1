// A private copy of a file's bytes that no process can change: an anonymous
// memory file (memfd) sealed against writes, growth and shrinking once it is
// filled. What is checked in it is what is later read from it, whatever
// happens to the original file meanwhile.
#pragma once

#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {

class SealedCopy
{
public:
    // Told each block as it goes into the copy, in order (a digest is
    // computed on the way, so it covers exactly the copied bytes).
    using BlockSink = std::function<void(const unsigned char* data, std::size_t len)>;

    struct Made; // below

    // Copies the regular file at `path`, from its start to its end, into a new
    // sealed memory file; `name` shows in /proc for whoever looks. Fails when
    // the file is missing, unreadable or not a regular file (a FIFO does not
    // hang the open), when no memory file can be made, filled or sealed, and on
    // a read error; `error` then says why (0 for a file that is not regular).
    static Made copyOf(const std::string& path, const std::string& name, const BlockSink& onBlock = {});

    std::uint64_t size() const { return m_size; }
    // The copy's descriptor, for reading with pread (it has no offset of its
    // own that readers share safely). Valid while the copy lives.
    int fd() const { return m_fd.get(); }
    // Up to `len` bytes at `offset`: the number read, 0 at the end, -1 on
    // error (errno set). Safe from several threads at once.
    ssize_t readAt(std::uint64_t offset, void* buffer, std::size_t len) const;

private:
    SealedCopy(UniqueFd fd, std::uint64_t size)
        : m_fd(std::move(fd))
        , m_size(size)
    {
    }

    UniqueFd m_fd;
    std::uint64_t m_size = 0;
};

struct SealedCopy::Made
{
    std::optional<SealedCopy> copy; // empty on failure
    int error = 0; // errno of the failed call
    // The source changed while it was read (its length, modification or
    // change time moved, or it did not hold as many bytes as it said).
    bool changed = false;
};

} // namespace platform

// Small process services: debug output, the executable's folder, run-time
// libraries, and the user's runtime folder.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace platform {

// One line to the system log at debug level, ident "prnflash".
void debugOutput(const std::string& line);

// Whether the stream writes to a terminal (a person is watching it).
bool isTerminal(std::FILE* stream);

// Folder of the running executable, without a trailing '/'.
std::string moduleDir();

// $XDG_RUNTIME_DIR when it is a folder of this user, else the private (0700)
// folder ~/.cache/prnflash-<host>, created when missing. Empty when neither
// can be had: no other user's folder is ever used instead.
std::string userRuntimeDir();

// A library opened by bare file name (the normal search order applies, so the
// program's RUNPATH folder comes first). The handle is closed when this is
// destroyed; the library's code stays mapped until the process ends.
class Library
{
public:
    static std::unique_ptr<Library> open(const std::string& fileName);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // Null when the library has no such symbol.
    void* symbol(const char* name) const;

private:
    explicit Library(void* handle)
        : m_handle(handle)
    {
    }
    void* m_handle;
};

} // namespace platform

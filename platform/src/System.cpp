#include "platform/System.h"

#include "Folders.h"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace platform {

void debugOutput(const std::string& line)
{
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("prnflash", LOG_PID, LOG_USER); });
    ::syslog(LOG_DEBUG, "%s", line.c_str());
    // Tests and the demonstration read the lines here; there may be no syslog daemon.
    if (std::getenv("PRNFLASH_DEBUG_STDERR")) {
        const std::string out = line + "\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
    }
}

bool isTerminal(std::FILE* stream)
{
    return stream && ::isatty(::fileno(stream)) == 1;
}

std::string moduleDir()
{
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            break;
        }
        if (buf.size() >= 65536)
            return {};
        buf.resize(buf.size() * 2);
    }
    const auto slash = buf.rfind('/');
    return slash == std::string::npos ? std::string() : buf.substr(0, slash);
}

namespace {

std::string withoutTrailingSlashes(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string homeDir()
{
    if (const char* h = std::getenv("HOME"); h && h[0] == '/')
        return withoutTrailingSlashes(h);
    std::vector<char> buf(16384);
    passwd pw {};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] == '/')
        return withoutTrailingSlashes(found->pw_dir);
    return {};
}

std::string hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    std::string host;
    for (const char* c = name; *c; ++c) // the name ends up in a file name
        host += (*c == '/' || *c == '.') ? '_' : *c;
    return host.empty() ? std::string("localhost") : host;
}

} // namespace

std::string userRuntimeDir()
{
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && x[0] == '/') {
        struct stat st = {};
        if (::stat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            return withoutTrailingSlashes(x);
    }
    // A shared temporary folder can be taken by another user under any name we
    // would pick, so the fallback lives in the user's home. The host is part of
    // the name: a home shared between machines must not join their instances.
    const std::string home = homeDir();
    if (home.empty() || home == "/")
        return {};
    const std::string cache = home + "/.cache";
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    const std::string dir = cache + "/prnflash-" + hostName();
    return detail::openPrivateFolder(dir) ? dir : std::string();
}

std::unique_ptr<Library> Library::open(const std::string& fileName)
{
    // The program's own folder comes first, as the program's RUNPATH says; it
    // is looked at here too, because the loader applies RUNPATH to the object
    // that calls dlopen, which is not always the program (a sanitizer's
    // interceptor, say). A bare name then goes through the normal search.
    // The code stays mapped after the handle is closed (RTLD_NODELETE): the USB
    // libraries bring libcups and libusb, which keep global state and register
    // thread-exit handlers that must not point into unmapped code later.
    constexpr int kFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
    void* handle = nullptr;
    if (!fileName.empty() && fileName.find('/') == std::string::npos) {
        const std::string local = moduleDir() + "/" + fileName;
        if (::access(local.c_str(), F_OK) == 0)
            handle = ::dlopen(local.c_str(), kFlags);
    }
    if (!handle)
        handle = ::dlopen(fileName.c_str(), kFlags);
    if (!handle)
        return nullptr;
    return std::unique_ptr<Library>(new Library(handle));
}

Library::~Library()
{
    ::dlclose(m_handle);
}

void* Library::symbol(const char* name) const
{
    return name ? ::dlsym(m_handle, name) : nullptr;
}

} // namespace platform

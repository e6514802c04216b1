#include "platform/System.h"

#include "Folders.h"

#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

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

std::string userRuntimeDir()
{
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && x[0] == '/') {
        struct stat st = {};
        if (::stat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            std::string dir = x;
            while (dir.size() > 1 && dir.back() == '/')
                dir.pop_back();
            return dir;
        }
    }
    const std::string uid = std::to_string(::geteuid());
    const std::string shared = detail::tempRoot() + "/prnflash-" + uid;
    if (detail::openPrivateFolder(shared))
        return shared;

    // Someone else holds the well-known name. A unique folder keeps this process
    // safe, at the price of not meeting the user's other processes there.
    // The folder is made once per process (per refused name), so that this
    // process's own windows and locks keep meeting each other.
    static std::mutex guard;
    static std::string refused;
    static std::string fallback;
    const std::lock_guard lock(guard);
    if (refused != shared || !detail::openPrivateFolder(fallback)) {
        std::string tmpl = shared + "-XXXXXX";
        if (!::mkdtemp(tmpl.data()))
            return {};
        refused = shared;
        fallback = tmpl;
        debugOutput("prnflash: " + shared + " is not a private folder of this user; using " + fallback);
    }
    return fallback;
}

std::unique_ptr<Library> Library::open(const std::string& fileName)
{
    // The program's own folder comes first, as the program's RUNPATH says; it
    // is looked at here too, because the loader applies RUNPATH to the object
    // that calls dlopen, which is not always the program (a sanitizer's
    // interceptor, say). A bare name then goes through the normal search.
    void* handle = nullptr;
    if (!fileName.empty() && fileName.find('/') == std::string::npos) {
        const std::string local = moduleDir() + "/" + fileName;
        if (::access(local.c_str(), F_OK) == 0)
            handle = ::dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!handle)
        handle = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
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

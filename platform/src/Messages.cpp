/*
 * Passes short text datagrams between processes of a user over Unix datagram sockets, with one
 * socket file per window in a private runtime folder. Class and title are encoded into the file
 * name, so finding a window means building that path and testing whether a connect succeeds. A
 * sender turns the message and its two parameters into one line of text; the receiver checks the
 * sender's credentials before it parses that line. Registered message numbers are computed from
 * the name alone, so processes agree on them without shared data; the name table is per process
 * and guarded by a mutex.
 */
#include "platform/Messages.h"

#include "Folders.h"
#include "SafeName.h"
#include "platform/System.h"
#include "platform/TextScan.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>

namespace platform {

namespace {

// Registered numbers run from 0xC000 to 0xFFFF: 0xC000 + 0x4000 is 0x10000, the first number past
// the range.
constexpr uint32_t kFirstRegistered = 0xC000;
constexpr uint32_t kRegisteredCount = 0x4000;
constexpr std::size_t kMaxRegisteredName = 255;
constexpr std::string_view kMagic = "PRNMSG 1 ";
// Far above the longest valid datagram (three 20-digit numbers and a 255-byte name).
constexpr std::size_t kMaxDatagram = 1024;
// A readable socket name; longer ones get the hash form.
constexpr std::size_t kMaxSocketName = 100;
// The hash form needs this much; a folder path leaving less room cannot hold windows.
constexpr std::size_t kMinSocketName = 24;
constexpr std::string_view kLockSuffix = "#lock"; // '#' never occurs in an encoded name

// Blanks and bytes from 0x80 up are allowed, because the name is the last field of a datagram.
// Control characters are not, so a newline at the end of a datagram can never belong to a name.
bool validRegisteredName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxRegisteredName)
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return false;
    }
    return true;
}

// FNV-1a over the ASCII-lower-cased name, folded into the registered range.
uint32_t registeredNumber(std::string_view name)
{
    uint32_t h = 2166136261U;
    for (char c : name) {
        const char l = textscan::lowerAscii(c);
        h ^= static_cast<unsigned char>(l);
        h *= 16777619U;
    }
    // The remainder is at most 0x3FFF, so the sum stays within 0xFFFF. Different names can still
    // fold to the same number.
    return kFirstRegistered + h % kRegisteredCount;
}

// Remembers which name was registered for a number in this process, so that encodeDatagram can
// send the name along. Hold guard for every access to names.
struct RegisteredTable
{
    std::mutex guard;
    std::unordered_map<uint32_t, std::string> names;
};

RegisteredTable& registeredTable()
{
    static RegisteredTable table;
    return table;
}

// Returns a copy made under the lock, so the caller keeps no reference into the table. Empty means
// an unregistered number or one outside the range.
std::string registeredNameOf(uint32_t message)
{
    if (message < kFirstRegistered || message >= kFirstRegistered + kRegisteredCount)
        return {};
    RegisteredTable& t = registeredTable();
    const std::lock_guard lock(t.guard);
    const auto it = t.names.find(message);
    return it == t.names.end() ? std::string() : it->second;
}

// Message 1024 with wParam 5 and lParam -1 becomes "PRNMSG 1 1024 5 -1". A message registered in
// this process gets a blank and its name added at the end.
std::string encodeDatagram(uint32_t message, uint64_t wParam, int64_t lParam)
{
    std::string d(kMagic);
    d += std::to_string(message) + ' ' + std::to_string(wParam) + ' ' + std::to_string(lParam);
    if (const std::string name = registeredNameOf(message); !name.empty())
        d += ' ' + name;
    return d;
}

// Cuts the text up to the next blank (or the end) and parses it whole.
template<class T> bool takeNumber(std::string_view& rest, T& value)
{
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view token = rest.substr(0, end);
    // from_chars takes no leading blank or plus sign, reports a value too large for T as an error,
    // and stops at the first foreign character. The ptr check therefore refuses a token such as
    // "12x".
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (token.empty() || ec != std::errc() || ptr != token.data() + token.size())
        return false;
    // The blank itself stays at the front of rest, so the caller can tell a following field from
    // the end of the text.
    rest.remove_prefix(end);
    return true;
}

std::optional<Message> parseDatagram(std::string_view d)
{
    if (!d.empty() && d.back() == '\n')
        d.remove_suffix(1);
    if (d.substr(0, kMagic.size()) != kMagic)
        return std::nullopt;
    d.remove_prefix(kMagic.size());
    Message m;
    if (!takeNumber(d, m.message) || !d.starts_with(' '))
        return std::nullopt;
    d.remove_prefix(1);
    if (!takeNumber(d, m.wParam) || !d.starts_with(' '))
        return std::nullopt;
    d.remove_prefix(1);
    if (!takeNumber(d, m.lParam))
        return std::nullopt;
    // takeNumber stops only at a blank or at the end, so whatever is left here begins with a
    // blank. A lone trailing blank leaves an empty name, which the name check refuses.
    if (d.empty())
        return m;
    d.remove_prefix(1); // the blank before the name
    if (!validRegisteredName(d) || m.message < kFirstRegistered
        || m.message >= kFirstRegistered + kRegisteredCount)
        return std::nullopt;
    // The sender's number may come from another build; ours is what callers compare with.
    m.message = registeredNumber(d);
    // The name keeps the sender's spelling, although its number ignores ASCII case.
    m.registeredName = std::string(d);
    return m;
}

bool makeAddress(const std::string& path, sockaddr_un& addr)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the copy below includes the terminating
    // NUL.
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

const sockaddr* asSockaddr(const sockaddr_un& addr)
{
    return reinterpret_cast<const sockaddr*>(&addr);
}

// The socket path for class and title in `folder`, or empty when it cannot fit.
std::string socketPath(const std::string& folder, const std::string& windowClass, const std::string& title)
{
    if (folder.empty())
        return {};
    const std::size_t room = sizeof(sockaddr_un::sun_path) - 1;
    if (folder.size() + 1 + kMinSocketName > room)
        return {};
    // With a 108-byte sun_path, room is 107; a folder path of 30 characters leaves 107 - 30 - 1 =
    // 76 for the name, which is below the cap of 100.
    const std::size_t maxLen = std::min(kMaxSocketName, room - folder.size() - 1);
    const std::string encoded = detail::percentEncode(windowClass) + "@" + detail::percentEncode(title);
    const std::string name = detail::boundedName(encoded, maxLen);
    return name.empty() ? std::string() : folder + "/" + name;
}

bool isSocketFile(const std::string& path)
{
    struct stat st = {};
    // lstat does not follow links, so a symbolic link to a socket does not count as one.
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Someone is bound to the socket file: a connect succeeds (it sends nothing).
// A file left behind by a process that died refuses the connection.
bool isLiveSocket(const std::string& path)
{
    sockaddr_un addr {};
    if (!isSocketFile(path) || !makeAddress(path, addr))
        return false;
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return fd && ::connect(fd.get(), asSockaddr(addr), sizeof(addr)) == 0;
}

bool sendDatagram(const std::string& path, const std::string& datagram, int timeoutMs)
{
    sockaddr_un addr {};
    if (!makeAddress(path, addr))
        return false;
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return false;
    // Zero or less means a single attempt: a full receiver queue makes it fail at once. This
    // differs from receive(), where a negative time waits without end.
    if (timeoutMs <= 0) {
        const ssize_t n = ::sendto(fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                   asSockaddr(addr), sizeof(addr));
        return n == static_cast<ssize_t>(datagram.size());
    }
    // Connected, poll() reports when the receiver's queue has room again.
    if (::connect(fd.get(), asSockaddr(addr), sizeof(addr)) != 0)
        return false;
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so interrupted or repeated waits do not lengthen the total time.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const ssize_t n = ::send(fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return n == static_cast<ssize_t>(datagram.size());
        // Only a full queue or an interrupting signal is worth another try; a receiver that has
        // gone away ends the wait immediately.
        if (errno != EAGAIN && errno != EINTR)
            return false;
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        // The result of poll is not needed: the next pass sends again, and the time left is
        // measured anew if that fails.
        pollfd p { fd.get(), POLLOUT, 0 };
        ::poll(&p, 1, static_cast<int>(left));
    }
}

// The first complete credentials record decides: this process's real or effective user, or root,
// is accepted. A message without such a record is refused.
bool fromSameUser(const msghdr& msg)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS
            || c->cmsg_len < CMSG_LEN(sizeof(ucred)))
            continue;
        ucred cred {};
        // Copied out because the control data need not be aligned for a ucred.
        std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
        return cred.uid == ::getuid() || cred.uid == ::geteuid() || cred.uid == 0;
    }
    return false;
}

} // namespace

// Returns 0 for a name that is not valid; 0 lies outside the registered range, so it cannot be
// mistaken for a number.
uint32_t registerWindowMessage(const std::string& name)
{
    if (!validRegisteredName(name))
        return 0;
    const uint32_t number = registeredNumber(name);
    RegisteredTable& t = registeredTable();
    const std::lock_guard lock(t.guard);
    t.names.try_emplace(number, name); // on a clash the first name keeps the number
    return number;
}

std::string messageFolder()
{
    const std::string base = userRuntimeDir();
    if (base.empty())
        return {};
    const std::string folder = base + "/prnflash-msg";
    // The descriptor from openPrivateFolder is only tested here and not kept; create() opens the
    // folder again for its lock.
    return detail::openPrivateFolder(folder) ? folder : std::string();
}

// The answer holds only for this moment: the window may close before a message is posted, and the
// post then returns false.
std::optional<WindowTarget> findWindow(const std::string& windowClass, const std::string& title)
{
    const std::string path = socketPath(messageFolder(), windowClass, title);
    if (path.empty() || !isLiveSocket(path))
        return std::nullopt;
    return WindowTarget(path);
}

// True means the datagram was queued at the receiver's socket, not that anyone has read it.
bool postMessage(const WindowTarget& target, uint32_t message, uint64_t wParam, int64_t lParam)
{
    return sendDatagram(target.socketPath(), encodeDatagram(message, wParam, lParam), 0);
}

bool postMessageWait(const WindowTarget& target, uint32_t message, uint64_t wParam, int64_t lParam,
                     int timeoutMs)
{
    return sendDatagram(target.socketPath(), encodeDatagram(message, wParam, lParam), timeoutMs);
}

int broadcastMessage(uint32_t message, uint64_t wParam, int64_t lParam)
{
    const std::string folder = messageFolder();
    if (folder.empty())
        return 0;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        return 0;
    const std::string datagram = encodeDatagram(message, wParam, lParam);
    int delivered = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        // Some file systems report no entry type, so DT_UNKNOWN goes on to the lstat check. Lock
        // files are regular files and drop out at one of the two tests.
        if (e->d_type != DT_SOCK && e->d_type != DT_UNKNOWN)
            continue;
        const std::string path = folder + "/" + e->d_name;
        // Each window gets one attempt without waiting, so a full queue or a dead socket file is
        // skipped and not counted. A window of the calling process is in the same folder and
        // receives the message too.
        if (isSocketFile(path) && sendDatagram(path, datagram, 0))
            ++delivered;
    }
    return delivered;
}

MessageWindow::MessageWindow(UniqueFd fd, std::string path, UniqueFd lock)
    : m_fd(std::move(fd))
    , m_path(std::move(path))
    , m_lockFd(std::move(lock))
{
}

// The socket file is removed while the lock is still held; later, the path could already belong to
// a new window of the same name, which would then lose its file.
MessageWindow::~MessageWindow()
{
    ::unlink(m_path.c_str());
    m_fd.reset();
    // The lock goes last: until then no other window of this name is made.
    detail::unlockFile(m_path + std::string(kLockSuffix), std::move(m_lockFd));
}

// Returns null when the name does not fit, when the lock is held elsewhere, or when the path is
// taken by a live socket or by something that is no socket.
std::unique_ptr<MessageWindow> MessageWindow::create(const std::string& windowClass, const std::string& title)
{
    const std::string folder = messageFolder();
    const std::string path = socketPath(folder, windowClass, title);
    sockaddr_un addr {};
    if (path.empty() || !makeAddress(path, addr))
        return nullptr;
    UniqueFd folderFd = detail::openPrivateFolder(folder);
    UniqueFd lock;
    // socketPath joined folder, a slash and the name, so skipping the folder's length plus one
    // gives the bare name for use relative to folderFd.
    const std::string name = path.substr(folder.size() + 1);
    if (!folderFd
        || detail::lockFileAt(folderFd.get(), name + std::string(kLockSuffix), 0600, lock)
            != detail::FileLockResult::Acquired)
        return nullptr;
    // With the lock held nobody else creates this window now; what is left is a
    // socket file of a process that died (or of a peer that does not lock).
    struct stat st = {};
    // A leftover file must go first, because bind fails on an existing path. Anything that is not
    // a socket is left untouched.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || isLiveSocket(path))
            return nullptr;
        ::unlink(path.c_str());
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    // SO_PASSCRED is set before bind makes the socket reachable, so even the first datagram
    // arrives with the credentials that receive() demands.
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0
        || ::bind(fd.get(), asSockaddr(addr), sizeof(addr)) != 0)
        return nullptr;
    return std::unique_ptr<MessageWindow>(new MessageWindow(std::move(fd), path, std::move(lock)));
}

std::optional<Message> MessageWindow::receive(int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // A negative timeoutMs waits without limit: the deadline is then unused and poll gets -1.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p { m_fd.get(), POLLIN, 0 };
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (r == 0)
            return std::nullopt;
        if (r > 0) {
            // Even three 20-digit numbers and a full name need only 9 + 62 + 1 + 255 = 327 bytes,
            // so a datagram that overflows this buffer cannot be valid.
            char buf[kMaxDatagram];
            // There is room for one credentials record; further control data sets MSG_CTRUNC, and
            // the datagram is then dropped.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            iovec iov { buf, sizeof(buf) };
            msghdr msg {};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            // MSG_DONTWAIT keeps the call from blocking past the deadline if the datagram is gone
            // after poll reported it.
            const ssize_t n = ::recvmsg(m_fd.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            // Too long, cut short, or from another user: not one of ours.
            if (n >= 0 && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && fromSameUser(msg)) {
                if (auto m = parseDatagram(std::string_view(buf, static_cast<std::size_t>(n))))
                    return m;
            }
        }
        // Dropped datagrams and signals do not extend the wait. With timeoutMs 0, a call takes at
        // most one datagram from the queue.
        if (timeoutMs >= 0 && Clock::now() >= deadline)
            return std::nullopt;
    }
}

} // namespace platform

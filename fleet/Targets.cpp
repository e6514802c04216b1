/*
 * Turns what a user writes about printers into checked values: targets, address ranges and version
 * order. A target list is split into lines, each parsed into a host and an optional community, and
 * hostKind decides whether the host is already an address or a name. A numeric host fills the
 * target's address at once; a name leaves it empty, and resolveTargets later looks up exactly
 * those. Lookups run in the background and share their memory with the C library through a count
 * of owners. numericAddress is the common ground of host checks and ranges, while compareVersions
 * stands alone.
 */
#include "fleet/Targets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <platform/UniqueFd.h>
#include <poll.h>
#include <unistd.h>

namespace fleet {

namespace {

constexpr std::size_t kMaxTargetFile = std::size_t { 1 } << 20;
constexpr const char* kNameCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";

// Carriage returns count as space, so a list with CRLF line ends reads like one with plain
// newlines.
std::string_view trimmed(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool plainText(std::string_view text)
{
    // The cast matters where char is signed: without it bytes from 0x80 up would be negative and
    // be refused as control characters.
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

std::size_t lengthOf(int family)
{
    return family == 4 ? 4 : 16;
}

enum class HostKind { Numeric, Name, BadAddress, BadName };

// Text that only an address can be (digits and dots, or a ':' or '%') must be
// a valid one: "999.1.1.1" is no host name to look up. Anything else must be
// a host name: labels of letters, digits, '-' and '_', joined by dots.
HostKind hostKind(std::string_view host)
{
    const bool addressLike = host.find_first_of(":%") != std::string_view::npos
        || host.find_first_not_of("0123456789.") == std::string_view::npos;
    if (addressLike) {
        const auto percent = host.find('%');
        const auto numeric = numericAddress(host);
        const bool scopeOk = percent == std::string_view::npos
            || (numeric && numeric->first == 6 && percent + 1 < host.size()
                && host.find_first_not_of(kNameCharacters, percent + 1) == std::string_view::npos);
        return numeric && scopeOk ? HostKind::Numeric : HostKind::BadAddress;
    }
    std::string_view name = host;
    // One trailing dot marks a fully qualified name and is not an empty label; a second one still
    // fails in the loop below.
    if (name.size() > 1 && name.back() == '.')
        name.remove_suffix(1);
    if (name.size() > 253 || name.find_first_not_of(kNameCharacters) != std::string_view::npos)
        return HostKind::BadName;
    for (std::size_t at = 0;;) {
        const auto dot = name.find('.', at);
        const auto label = name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        // An empty label comes from a leading or doubled dot, as in "a..b". The limits of 63 bytes
        // a label and 253 a name are those of DNS.
        if (label.empty() || label.size() > 63)
            return HostKind::BadName;
        if (dot == std::string_view::npos)
            return HostKind::Name;
        at = dot + 1;
    }
}

// One name looked up in the background by the C library. It has two owners,
// the caller and the lookup's completion, and the last to let go frees it:
// a lookup still running when the caller stops waiting writes into memory
// that is still there.
struct Lookup
{
    std::string name;
    addrinfo hints {};
    gaicb request {};
    std::atomic<int> owners { 2 };
};

void letGo(Lookup* lookup)
{
    // fetch_sub returns the count before the subtraction, so exactly one of the two owners sees 1
    // and frees the result and the object.
    if (lookup->owners.fetch_sub(1) == 1) {
        if (lookup->request.ar_result)
            freeaddrinfo(lookup->request.ar_result);
        delete lookup;
    }
}

struct LetGo
{
    void operator()(Lookup* lookup) const { letGo(lookup); }
};
using LookupPtr = std::unique_ptr<Lookup, LetGo>;

// Runs on a thread of the C library when the lookup ends, and gives up the completion's share; the
// result itself is read by the caller.
void lookupDone(sigval value)
{
    letGo(static_cast<Lookup*>(value.sival_ptr));
}

Result<LookupPtr> startLookup(const std::string& name)
{
    LookupPtr lookup(new Lookup);
    lookup->name = name;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_DGRAM;
    // The request points into the Lookup itself, so the object must stay at one heap address;
    // handing on the LookupPtr moves just the pointer.
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_request = &lookup->hints;
    sigevent done {};
    done.sigev_notify = SIGEV_THREAD;
    done.sigev_notify_function = lookupDone;
    done.sigev_value.sival_ptr = lookup.get();
    gaicb* list[] = { &lookup->request };
    // After a successful call the completion may run at any moment, even before this function
    // returns. The caller's own share keeps the object alive then.
    if (const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &done); rc != 0) {
        lookup->owners = 1; // not queued: no completion will come
        return { {}, gai_strerror(rc) };
    }
    return { std::move(lookup), {} };
}

// The first address the name resolved to, as numeric text.
Result<std::string> finishLookup(Lookup& lookup, std::chrono::steady_clock::time_point deadline)
{
    const gaicb* const list[] = { &lookup.request };
    // The state is looked at before the time, so a lookup that finished while an earlier name was
    // being waited for still counts after the deadline. The loop also covers gai_suspend returning
    // early, for example on a signal.
    while (gai_error(&lookup.request) == EAI_INPROGRESS) {
        const auto left
            = std::chrono::ceil<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // timespec wants whole seconds and the rest apart: 2.5 s left becomes 2 and 500000000.
        const timespec wait { static_cast<time_t>(left.count() / 1000000000),
                              static_cast<long>(left.count() % 1000000000) };
        gai_suspend(list, 1, &wait);
    }
    const int rc = gai_error(&lookup.request);
    // After a successful cancel the completion's share is dropped here, and the caller's LookupPtr
    // frees the object. If the cancel fails, the share stays with the completion, which frees the
    // object should it be the last to let go.
    if (rc == EAI_INPROGRESS) {
        // A request taken off the queue has no completion to come.
        if (gai_cancel(&lookup.request) == EAI_CANCELED)
            lookup.owners.fetch_sub(1);
        return { {}, "did not resolve in time" };
    }
    const addrinfo* found = lookup.request.ar_result;
    // A lookup can report success without an address; EAI_NONAME then supplies the words, as the
    // text for 0 would not describe a failure.
    if (rc != 0 || !found)
        return { {},
                 std::string("is not an IPv4 or IPv6 address and does not resolve (")
                     + gai_strerror(rc != 0 ? rc : EAI_NONAME) + ")" };
    char text[INET6_ADDRSTRLEN + 16] {};
    if (found->ai_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        std::string out = text;
        // A link-local address is ambiguous without its interface, so the scope goes along as a
        // number: fe80::1 on interface 2 becomes fe80::1%2.
        if (a->sin6_scope_id != 0)
            out += "%" + std::to_string(a->sin6_scope_id);
        return { std::move(out), {} };
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return { std::string(text), {} };
}

} // namespace

std::optional<std::pair<int, std::array<std::uint8_t, 16>>> numericAddress(std::string_view text)
{
    // inet_pton takes neither a scope nor a string without a terminator, hence the cut and the
    // copy. Without a '%' find gives npos and the whole text is kept.
    std::string host(text.substr(0, text.find('%')));
    std::array<std::uint8_t, 16> bytes {};
    // An IPv4 address fills the first four bytes and leaves the other twelve zero, so whole arrays
    // of one family can be compared directly.
    if (inet_pton(AF_INET, host.c_str(), bytes.data()) == 1)
        return std::make_pair(4, bytes);
    if (inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1)
        return std::make_pair(6, bytes);
    return std::nullopt;
}

std::string TargetSpec::shown() const
{
    // Masks the community, so that messages about a target can be printed without revealing it.
    return community.empty() ? host : host + "/***";
}

Result<TargetSpec> parseTarget(std::string_view text)
{
    text = trimmed(text);
    TargetSpec spec;
    const auto slash = text.rfind('/');
    spec.host = std::string(text.substr(0, slash));
    if (slash != std::string_view::npos)
        spec.community = std::string(text.substr(slash + 1));
    // Nothing of the text is shown here: it may hold terminal control, and a
    // community is not for other eyes.
    if (!plainText(spec.host) || !plainText(spec.community))
        return { {}, "spaces or control characters in the address or community" };
    if (spec.host.empty())
        return { {}, "no printer address before the community" };
    if (slash != std::string_view::npos && spec.community.empty())
        return { {}, spec.host + "/: no community after '/'" };
    switch (hostKind(spec.host)) {
    case HostKind::Numeric:
        spec.address = spec.host;
        break;
    case HostKind::Name:
        break;
    case HostKind::BadAddress:
        return { {}, spec.shown() + ": not an IPv4 or IPv6 address" };
    case HostKind::BadName:
        return { {}, spec.shown() + ": not an address or a host name" };
    }
    return { std::move(spec), {} };
}

Result<std::vector<TargetSpec>> parseTargetList(std::string_view text)
{
    std::vector<TargetSpec> out;
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Blank lines and comments are counted too, so the number in a message matches what an
        // editor shows.
        ++number;
        if (line.empty() || line.front() == '#')
            continue;
        auto spec = parseTarget(line);
        // One bad line fails the whole list; no shortened list is returned.
        if (!spec)
            return { {}, "line " + std::to_string(number) + ": " + spec.error };
        spec->origin = "line " + std::to_string(number);
        out.push_back(std::move(*spec));
    }
    return { std::move(out), {} };
}

Result<std::vector<TargetSpec>> readTargetFile(const std::string& path, std::chrono::milliseconds idleLimit)
{
    // Not blocking: opening a FIFO would otherwise wait for a writer without
    // bound. Every read waits in poll() instead, for at most `idleLimit`; a
    // FIFO opened before its writer polls as not readable until one comes.
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return { {}, "cannot read " + path + ": " + std::strerror(errno) };
    std::string text;
    char buffer[4096];
    using Clock = std::chrono::steady_clock;
    // The limit is on silence, not on the whole read: it starts anew after each block that
    // arrives, while the size check below bounds the total.
    auto deadline = Clock::now() + idleLimit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p { fd.get(), POLLIN, 0 };
        // Rounding up keeps a remainder under a millisecond from becoming 0 and ending the wait
        // early. The clamp to 0 is needed because poll takes a negative timeout as no limit at
        // all.
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return { {}, "cannot read " + path + ": " + std::strerror(errno) };
        if (ready == 0)
            return { {},
                     path + ": nothing more came and no end for "
                         + std::to_string(std::chrono::ceil<std::chrono::seconds>(idleLimit).count())
                         + " s (is anything writing to it?)" };
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // EAGAIN means poll reported data that was gone or not there yet. The deadline is left as
        // it was, so such wakeups cannot stretch the wait.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return { {}, "cannot read " + path + ": " + std::strerror(errno) };
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after each block, so memory exceeds the limit by less than one buffer before the
        // read is given up.
        if (text.size() > kMaxTargetFile)
            return { {}, path + " is larger than 1 MiB" };
        deadline = Clock::now() + idleLimit;
    }
    auto list = parseTargetList(text);
    if (!list)
        return { {}, path + " " + list.error };
    if (list->empty())
        return { {},
                 path
                     + " names no printer (only blank lines and comments): give at least one, "
                       "or leave --targets out to update every printer found" };
    for (TargetSpec& t : *list)
        t.origin = path + " " + t.origin;
    return list;
}

Status resolveTargets(std::vector<TargetSpec>& targets, std::chrono::milliseconds limit)
{
    // Every name is asked at once, so a list of names waits `limit` at most
    // in all, not once per name.
    std::vector<std::pair<TargetSpec*, LookupPtr>> pending;
    // pending keeps pointers into targets, so the vector must not grow or shrink until the second
    // loop is done.
    for (TargetSpec& t : targets) {
        if (!t.address.empty())
            continue;
        auto lookup = startLookup(t.host);
        // Returning early lets go of the lookups already started; those still running are freed by
        // their completions.
        if (!lookup)
            return { "cannot look up " + t.shown() + " (" + t.origin + "): " + lookup.error };
        pending.emplace_back(&t, std::move(*lookup));
    }
    // One point in time shared by every wait below: with a limit of 5 s, a first name that takes 4
    // s leaves 1 s for those still running.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& [target, lookup] : pending) {
        auto address = finishLookup(*lookup, deadline);
        if (!address)
            return { target->origin + ": " + target->shown() + " " + address.error };
        target->address = std::move(*address);
    }
    return {};
}

Result<AddressRange> AddressRange::parse(std::string_view text)
{
    AddressRange range;
    const std::string whole(text);
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        const auto base = numericAddress(text.substr(0, slash));
        const std::string bits(text.substr(slash + 1));
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(bits.c_str(), &end, 10);
        // strtol alone would accept trailing text and clamp a number too large; the end pointer
        // and errno catch both. The upper bound is 32 for IPv4 and 128 for IPv6.
        if (!base || bits.empty() || *end != '\0' || errno != 0 || n < 0
            || n > static_cast<long>(lengthOf(base->first) * 8))
            return { {}, "not an address range: " + whole };
        range.m_family = base->first;
        for (std::size_t i = 0; i < lengthOf(range.m_family); ++i) {
            const long kept = std::clamp(n - static_cast<long>(i * 8), 0L, 8L);
            const auto mask = static_cast<std::uint8_t>(0xff00u >> kept);
            range.m_first[i] = base->second[i] & mask;
            range.m_last[i] = static_cast<std::uint8_t>(base->second[i] | static_cast<std::uint8_t>(~mask));
        }
        return { range, {} };
    }
    const auto dash = text.find('-');
    if (dash == std::string_view::npos)
        return { {}, "not an address range (A.B.C.D/N or FIRST-LAST): " + whole };
    const auto first = numericAddress(trimmed(text.substr(0, dash)));
    const auto last = numericAddress(trimmed(text.substr(dash + 1)));
    // The arrays compare byte by byte from the most significant end, which is numeric order for
    // addresses. Equal ends are allowed and make a range of one address.
    if (!first || !last || first->first != last->first || first->second > last->second)
        return { {}, "not an address range (FIRST-LAST of one family, in order): " + whole };
    range.m_family = first->first;
    range.m_first = first->second;
    range.m_last = last->second;
    return { range, {} };
}

bool AddressRange::contains(std::string_view address) const
{
    const auto a = numericAddress(address);
    return a && a->first == m_family && a->second >= m_first && a->second <= m_last;
}

// Returns -1, 0 or 1 for a older than, equal to or newer than b. Runs of digits are compared by
// value, so 1.10 is newer than 1.9 and 1.02 equals 1.2.
int compareVersions(std::string_view a, std::string_view b)
{
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            // Compare the runs as numbers: leading zeros off, then length, then digits.
            while (i < a.size() && a[i] == '0' && i + 1 < a.size() && digit(a[i + 1]))
                ++i;
            while (j < b.size() && b[j] == '0' && j + 1 < b.size() && digit(b[j + 1]))
                ++j;
            std::size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei]))
                ++ei;
            while (ej < b.size() && digit(b[ej]))
                ++ej;
            // With leading zeros gone the longer run is the larger number, and runs of equal
            // length order as text. Nothing is converted to an integer, so a long build number
            // cannot overflow.
            if (ei - i != ej - j)
                return ei - i < ej - j ? -1 : 1;
            if (const int c = a.substr(i, ei - i).compare(b.substr(j, ej - j)); c != 0)
                return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i == a.size() && j == b.size())
        return 0;
    // One text is the start of the other here, and the shorter is the older: 1.2 comes before
    // 1.2.1.
    return i == a.size() ? -1 : 1;
}

} // namespace fleet

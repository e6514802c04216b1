/*
 * Starts a program detached from the caller and learns whether exec worked. Two forks leave the
 * grandchild running without the caller having to reap it, while a close-on-exec pipe carries the
 * errno of a failure back; end of file with no data means that the program image took over.
 */
#include "Spawn.h"

#include "Support.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace prnnet {

namespace {

// Between fork and exec only async-signal-safe calls: the caller may run other threads.
[[noreturn]] void runGrandchild(const char* path, const char* const argv[], int devNull, int report)
{
    setsid();
    if (devNull >= 0) {
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
    }
    // Nothing of the caller's may leak into the program.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    static const char* const environment[] = { "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr };
    execve(path, const_cast<char* const*>(argv), const_cast<char* const*>(environment));
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = write(report, &error, sizeof error);
    _exit(127);
}

} // namespace

int startDetached(const char* path, const char* const argv[])
{
    if (!path || !argv || !argv[0])
        return kSpawnNotFound;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return kSpawnNotFound;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    const UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));

    const pid_t child = fork();
    if (child < 0)
        return kSpawnNotFound;
    if (child == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0)
            runGrandchild(path, argv, devNull.get(), writeEnd.get());
        if (grandchild < 0) {
            const int error = errno;
            [[maybe_unused]] const ssize_t ignored = write(writeEnd.get(), &error, sizeof error);
        }
        // _exit skips the caller's atexit handlers and buffered output, which the child holds
        // copies of. Its end lets waitpid return and leaves the grandchild to be adopted.
        _exit(0);
    }
    // The parent's copy must go first: while it is open, the read below would never see end of
    // file.
    writeEnd.reset();
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }

    // The pipe closes unread when the program image replaced the grandchild.
    int error = 0;
    ssize_t n = -1;
    do {
        n = read(readEnd.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    return n == 0 ? kSpawnStarted : kSpawnNotFound;
}

} // namespace prnnet

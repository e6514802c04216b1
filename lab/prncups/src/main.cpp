// prncups: runs a program against a private CUPS scheduler with the queues
// given, then stops the scheduler. The program finds it through CUPS_SERVER.
#include "prncups/PrivateCups.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <platform/CommandLine.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kHelp
    = "usage: prncups [--queue NAME DEVICE-URI MAKE-AND-MODEL]... -- PROGRAM [ARGS...]\n"
      "       prncups --help | --version\n"
      "Starts a private CUPS scheduler (a Unix socket in a temporary folder, nothing on a\n"
      "network), adds each queue (an empty MAKE-AND-MODEL makes a raw queue), runs PROGRAM\n"
      "with CUPS_SERVER naming the scheduler, stops the scheduler and exits with PROGRAM's\n"
      "exit status (125 when the scheduler or a queue could not be made).\n";

// Holds the pid while the program runs and 0 otherwise.
volatile sig_atomic_t g_child = 0; // for the signal handler only

// The test matters because kill with pid 0 would signal the whole process group. prncups itself
// survives the signal and goes on to clean up once the program ends.
void forward(int sig)
{
    if (g_child > 0)
        ::kill(static_cast<pid_t>(g_child), sig);
}

} // namespace

int main(int argc, char** argv)
{
    struct Queue
    {
        std::string name, uri, model;
    };
    const platform::ToolText tool { "prncups", PRNCUPS_VERSION, kHelp, kHelp };
    std::vector<Queue> queues;
    std::vector<std::string> command;
    platform::CommandLine line;
    line.values(
            "--queue", 3,
            [&queues](const std::vector<std::string>& v) {
                queues.push_back({ v[0], v[1], v[2] });
                return std::string();
            },
            "a name, a device URI and a make and model")
        .rest(command);
    if (const auto done = line.run(argc, argv, tool))
        return *done;
    if (command.empty())
        return platform::usageError(tool, "a program to run is needed after --");
    // Made before the fork: the child only calls what is safe there.
    std::vector<char*> args;
    // The pointers refer to the strings in command, which must not change from here until the
    // exec.
    args.reserve(command.size() + 1);
    for (std::string& a : command)
        args.push_back(a.data());
    args.push_back(nullptr);
    try {
        // Lives until the try block is left, so each return or exception below it stops the
        // scheduler and removes its folder.
        prncups::PrivateCups cups;
        for (const Queue& q : queues)
            cups.addQueue(q.name, q.uri, q.model);
        const std::string server = "CUPS_SERVER=" + cups.server();
        const pid_t child = ::fork();
        if (child < 0)
            return 125;
        // The child must leave through exec or _exit. Returning would run the destructor of its
        // copy of cups and stop the scheduler the parent still uses.
        if (child == 0) {
            ::putenv(const_cast<char*>(server.c_str()));
            ::execvp(args[0], args.data());
            std::fprintf(stderr, "prncups: %s: %s\n", args[0], std::strerror(errno));
            ::_exit(127);
        }
        // Set before the handlers are installed, so a signal they catch already has a target.
        g_child = child;
        std::signal(SIGINT, forward);
        std::signal(SIGTERM, forward);
        int st = 0;
        // A forwarded signal can interrupt the wait, so it is repeated; st is filled once the
        // program has ended.
        while (::waitpid(child, &st, 0) < 0 && errno == EINTR) { }
        g_child = 0;
        // An exit with 3 is passed on as 3, and death by SIGINT (2) becomes 130. The value is
        // worked out before cups is destroyed.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "prncups: %s\n", e.what());
        return 125;
    }
}

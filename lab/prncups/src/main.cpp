// prncups: runs a program against a private CUPS scheduler with the queues
// given, then stops the scheduler. The program finds it through CUPS_SERVER.
#include "prncups/PrivateCups.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: prncups [--queue NAME DEVICE-URI MAKE-AND-MODEL]... -- PROGRAM [ARGS...]\n"
                 "Starts a private CUPS scheduler (a Unix socket in a temporary folder, nothing on a\n"
                 "network), adds each queue (an empty MAKE-AND-MODEL makes a raw queue), runs PROGRAM\n"
                 "with CUPS_SERVER naming the scheduler, stops the scheduler and exits with PROGRAM's\n"
                 "exit status (125 when the scheduler or a queue could not be made).\n");
}

volatile sig_atomic_t g_child = 0; // for the signal handler only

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
    std::vector<Queue> queues;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a == "--queue" && i + 3 < argc) {
            queues.push_back({ argv[i + 1], argv[i + 2], argv[i + 3] });
            i += 3;
            continue;
        }
        usage(stderr);
        return 2;
    }
    if (i >= argc) {
        usage(stderr);
        return 2;
    }
    try {
        prncups::PrivateCups cups;
        for (const Queue& q : queues)
            cups.addQueue(q.name, q.uri, q.model);
        const std::string server = "CUPS_SERVER=" + cups.server();
        const pid_t child = ::fork();
        if (child < 0)
            return 125;
        if (child == 0) {
            ::putenv(const_cast<char*>(server.c_str()));
            ::execvp(argv[i], argv + i);
            std::fprintf(stderr, "prncups: %s: %s\n", argv[i], std::strerror(errno));
            ::_exit(127);
        }
        g_child = child;
        std::signal(SIGINT, forward);
        std::signal(SIGTERM, forward);
        int st = 0;
        while (::waitpid(child, &st, 0) < 0 && errno == EINTR) { }
        g_child = 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "prncups: %s\n", e.what());
        return 125;
    }
}

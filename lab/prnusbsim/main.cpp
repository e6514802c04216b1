// prnusbsim: simulated USB printers served through umockdev, optionally
// around one program that it runs and whose exit code it returns.
#include "prnusbsim/UsbSimulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <platform/CommandLine.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kUsageError = 2;

void writeReadyFile(const std::string& path, const std::string& text)
{
    const std::string temp = path + ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(temp, std::ios::trunc);
        out << text;
        if (!out)
            throw std::runtime_error("cannot write " + temp);
    }
    // The rename puts the text in place in one step, so a program waiting for the path does not
    // find a half-written file there.
    if (std::rename(temp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

// Needs a non-empty command and must run after the simulator is built, because the program finds
// the test bed through the environment passed on here.
pid_t startProgram(const std::vector<std::string>& command, const sigset_t& original)
{
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Without the original mask the program would inherit the blocked signals, and the SIGTERM
    // that main() passes on would stay pending in it.
    posix_spawnattr_setsigmask(&attr, &original);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0)
        throw std::runtime_error("cannot start " + command[0] + ": " + std::strerror(rc));
    return pid;
}

// SIGHUP: the configuration file again; a file that does not read leaves
// every printer as it is.
void reload(const prnusbsim::UsbSimConfig& config, prnusbsim::UsbSimulator& sim)
{
    if (config.configFile.empty())
        return;
    try {
        auto fresh = prnusbsim::readUsbConfigFile(config.configFile, config.defaults);
        prnusbsim::finishUsbPrinters(fresh);
        sim.reload(fresh);
    } catch (const std::exception& e) {
        std::cerr << "prnusbsim: reload: " << e.what() << "\n";
    }
}

// An exit code passes through; death by a signal becomes 128 plus its number, as shells report it,
// so SIGKILL (9) gives 137.
int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const platform::ToolText tool { "prnusbsim", PRNUSBSIM_VERSION, prnusbsim::usbUsageText(),
                                    "(prnusbsim --help lists the options)\n", kUsageError };
    prnusbsim::UsbSimConfig config;
    try {
        config = prnusbsim::parseUsbCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        return platform::usageError(tool, e.what());
    }
    if (config.help)
        return platform::printHelp(tool);
    if (config.version)
        return platform::printVersion(tool);
    // Every thread (umockdev's worker, the timers) inherits the blocked
    // signals; this thread takes them with sigwaitinfo.
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int s : { SIGCHLD, SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP })
        sigaddset(&wanted, s);
    sigset_t original;
    // Blocked before the program starts, a SIGCHLD stays pending until sigwaitinfo takes it, so a
    // program that ends at once is not missed.
    pthread_sigmask(SIG_BLOCK, &wanted, &original);

    try {
        prnusbsim::UsbSimulator sim(config.printers, config.outDir);
        std::cerr << "prnusbsim: test bed " << sim.rootDir() << "\n" << sim.readyText();
        if (!config.readyFile.empty())
            writeReadyFile(config.readyFile, "root " + sim.rootDir() + "\n" + sim.readyText());
        pid_t child = config.command.empty() ? -1 : startProgram(config.command, original);
        for (;;) {
            siginfo_t info {};
            const int sig = sigwaitinfo(&wanted, &info);
            if (sig < 0)
                continue;
            if (sig == SIGUSR1) {
                sim.unplugAll();
            } else if (sig == SIGUSR2) {
                sim.plugInAll();
            } else if (sig == SIGCHLD && child > 0) {
                int status = 0;
                // SIGCHLD alone does not prove that the program has ended; with WNOHANG waitpid
                // returns 0 while it still runs, and the loop goes on.
                if (waitpid(child, &status, WNOHANG) == child)
                    return exitCodeOf(status);
            } else if (sig == SIGHUP) {
                reload(config, sim);
            } else if (sig == SIGTERM || sig == SIGINT) {
                // Without a program the simulator ends here, and leaving the block destroys the
                // test bed. With one, either signal is passed on as SIGTERM and the loop waits for
                // SIGCHLD, so a program killed by it makes the exit code 143.
                if (child <= 0)
                    return 0;
                kill(child, SIGTERM);
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "prnusbsim: " << e.what() << "\n";
        // A test bed that cannot be set up or a program that cannot be started gives 2 as well.
        return kUsageError;
    }
}

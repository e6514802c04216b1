// prnsim: simulated network printers for tests, benchmarks and the demo.
#include "prnsim/Config.h"
#include "prnsim/Simulator.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <platform/CommandLine.h>
#include <unistd.h>

namespace {

// Written under a temporary name and renamed, so a reader never sees half of it.
bool writeReadyFile(const std::string& path, const std::string& text)
{
    // The temporary file sits beside the target and so on the same file system, which rename needs
    // to swap it in as one step.
    const std::string tmp = path + ".tmp";
    {
        // The inner block ends the stream's life, so the text is flushed and the file closed
        // before the rename makes it visible.
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        if (!out)
            return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const platform::ToolText tool { "prnsim", PRNSIM_VERSION, prnsim::usageText(),
                                    "(prnsim --help lists the options)\n" };
    prnsim::SimConfig config;
    try {
        config = prnsim::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const prnsim::ConfigError& e) {
        return platform::usageError(tool, e.what());
    }
    if (config.help)
        return platform::printHelp(tool);
    if (config.version)
        return platform::printVersion(tool);

    // The signals arrive through the event loop's signalfd.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Blocked before the simulator exists, so a SIGTERM that arrives during startup stays pending
    // for the signalfd instead of killing the process by its default action.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // Without this, writing to a connection the peer has closed would end the process; ignored,
    // the write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        prnsim::Simulator simulator(config);
        // Asked for only after the constructor has bound the sockets, so whoever reads the ready
        // file finds them bound.
        const std::string endpoints = simulator.endpoints();
        std::cerr << endpoints << std::flush;
        if (!config.readyFile.empty() && !writeReadyFile(config.readyFile, endpoints)) {
            std::cerr << "prnsim: cannot write the ready file " << config.readyFile << std::endl;
            return 2;
        }
        simulator.run();
    } catch (const prnsim::StartError& e) {
        std::cerr << "prnsim: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}

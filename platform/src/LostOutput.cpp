/*
 * Ignores SIGPIPE and SIGHUP for the whole process, so writing to a closed pipe fails with EPIPE
 * instead of ending it.
 */
#include "platform/LostOutput.h"

#include <csignal>

namespace platform {

void surviveLostOutput()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGHUP, &ignore, nullptr);
}

} // namespace platform

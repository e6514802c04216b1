// The end of a stream sent over a TCP connection: a write only puts bytes into
// the socket buffers, so the peer's own close is the one sign it took them.
#pragma once

namespace platform {

// Half-closes the connection `fd` (no more data from us) and waits up to
// `timeoutMs` for the peer to close its side, discarding what it sends
// meanwhile. True when the peer closed after taking everything we sent; false
// on a reset, an error, the time-out (error ETIMEDOUT) or a close that left
// our data unacknowledged (EPIPE), with the reason in `error`. Does not close
// `fd`.
bool endStream(int fd, int timeoutMs, int& error);

// Sets the receive and the send time-out of the connection `fd` to
// `timeoutMs` (0 or less: none). False when the system refuses either.
bool setStreamTimeouts(int fd, int timeoutMs);

} // namespace platform

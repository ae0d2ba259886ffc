#pragma once

namespace orvacloud::testing {

// A TCP socket bound to `address` (IPv4, port 0 for any free one), not yet
// listening; -1 when the address or port cannot be had.
int bind_tcp(const char* address, int port, bool reuse);

// A loopback port that refuses every connection: bound on 127.0.0.1 without
// listening, so that no other server on the machine can take it and answer
// while the object lives.  Where a test needs "no network", the probe is
// pointed here: an address outside the machine may be answered by whatever
// the machine's network does with it.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace orvacloud::testing

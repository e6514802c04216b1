// Helpers of the simulator's tests: byte builders, a running prnsim process,
// and a small SNMP and raw-port client.
#pragma once

#include "prnsim/Ber.h"
#include "prnsim/Snmp.h"

#include <TestSupport.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simtest {

using prnsim::ber::Bytes;
using namespace std::chrono_literals;

Bytes hexBytes(std::string_view hex); // blanks are skipped
std::string bytes(const Bytes& b);
Bytes base64Decode(std::string_view text);

prnsim::snmp::Message message(uint8_t pdu, const std::string& community,
                              const std::vector<std::string>& oids);
Bytes request(uint8_t pdu, const std::string& community, const std::vector<std::string>& oids);

// A firmware image of `total` bytes with a valid image header, and plain
// pseudo-random data (never starting like a header).
Bytes image(size_t total, uint64_t seed);
Bytes plainData(size_t size, uint64_t seed);

// One prnsim process with its own output folder and ready file.
class Prnsim
{
public:
    // Starts prnsim with the arguments plus --out and --ready-file, and waits
    // (bounded) until it has bound everything. Throws std::runtime_error with
    // prnsim's messages when it does not get there.
    explicit Prnsim(std::vector<std::string> args);
    // Ends prnsim with SIGTERM and fails the test unless it exits with 0, so
    // that every test also checks a clean shutdown (and, in sanitizer builds,
    // that prnsim reported nothing).
    ~Prnsim();
    Prnsim(const Prnsim&) = delete;
    Prnsim& operator=(const Prnsim&) = delete;

    // Port of a printer's socket of that kind ("snmp", "raw"); the first
    // printer and the first address when those are empty.
    int port(const std::string& kind, const std::string& printer = {}, const std::string& address = {}) const;
    int snmpPort(const std::string& printer = {}) const { return port("snmp", printer); }
    int rawPort(const std::string& printer = {}) const { return port("raw", printer); }

    std::filesystem::path outDir() const { return m_dir / "out"; }
    std::vector<std::string> logLines(const std::string& printer = "printer") const;
    // Waits (bounded) until the log has a line starting with the prefix; returns it.
    std::optional<std::string> waitForLog(const std::string& prefix, const std::string& printer = "printer",
                                          std::chrono::milliseconds limit = 10s) const;
    std::string stderrText() const;
    testsupport::ChildProcess& process() { return *m_child; }
    const std::filesystem::path& dir() const { return m_dir; }

private:
    struct Endpoint
    {
        std::string printer, kind, address;
        int port = 0;
    };
    testsupport::TempDir m_tmp;
    std::filesystem::path m_dir;
    std::unique_ptr<testsupport::ChildProcess> m_child;
    std::vector<Endpoint> m_endpoints;
};

// Sends one datagram and collects the replies that arrive within the wait
// (the first reply ends the wait unless collectAll).
std::vector<Bytes> exchange(const std::string& host, int port, const Bytes& datagram,
                            std::chrono::milliseconds wait = 1000ms, bool collectAll = false);

std::optional<prnsim::snmp::Message> snmpGet(const std::string& host, int port,
                                             const std::vector<std::string>& oids,
                                             const std::string& community = "public",
                                             std::chrono::milliseconds wait = 1000ms);

// The status record of the printer's device ID, or nullopt.
std::optional<Bytes> readStatus(const std::string& host, int port);
std::optional<std::string> readText(const std::string& host, int port, const std::string& oid);

// One datagram from an unconnected socket and its sender's address as text;
// nullopt when none came within the wait or the receive failed.
struct Received
{
    std::string sender;
    Bytes data;
};
std::optional<Received> receiveFrom(int fd, std::chrono::milliseconds wait);

// Connects, sends everything, closes. False when the connection fails.
bool sendStream(const std::string& host, int port, const Bytes& data);

// net-snmp's command-line tools, with a private persistent folder and no MIBs.
testsupport::RunResult netSnmp(const std::string& tool, const std::vector<std::string>& args,
                               const std::filesystem::path& persistentDir);

} // namespace simtest

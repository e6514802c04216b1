// Peers for the network library's tests: a scripted UDP agent for the faults a
// real agent does not produce, net-snmp's snmpd as the independent real agent,
// and the BER and base64 encoders that the scripts and configurations need.
#pragma once

#include "TestSupport.h"
#include "prnnet/prnnet.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace prnnettest {

using Bytes = std::vector<unsigned char>;

// ---- encoders (written independently of the library's own codec) ----------

Bytes tlv(unsigned char tag, const Bytes& content);
Bytes oidBytes(const std::string& dotted); // encoded OBJECT IDENTIFIER content
Bytes textBytes(const std::string& text);

struct Binding
{
    std::string oid;
    unsigned char tag;
    Bytes value;
};

// An SNMPv1 message with the given PDU tag (0xA2 GetResponse by default).
Bytes makeMessage(const std::string& community, unsigned char errorStatus,
                  const std::vector<Binding>& bindings, unsigned char pduTag = 0xA2);

std::string base64(const Bytes& data);

// A recognisable status record: state 0x0A, error class 1, error code 31.
Bytes sampleStatusRecord();
PRINTER_STATUS toStatus(const Bytes& record);
std::string sampleDeviceId(); // "MFG:Acme;MDL:Laser 5;STS:<144 characters>;"

constexpr const char* kDeviceIdOid = "1.3.6.1.4.1.32473.886.300.369.8531.1.1.0";
constexpr const char* kPortOid = "1.3.6.1.4.1.2699.1.2.1.3.1.1.6.1.2";

// ---- collecting callbacks ---------------------------------------------------

struct SeenBinding
{
    Bytes oid;
    unsigned char tag;
    Bytes value;
};

// The varbind callback is a plain function; tests collect through this one.
class BindingLog
{
public:
    static SNMP_VARBIND_CALLBACK callback();
    static void clear();
    static std::vector<SeenBinding> take();
};

// ---- timing ----------------------------------------------------------------

class Stopwatch
{
public:
    long long ms() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                     - m_start)
            .count();
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// Sets the loopback interface up; for children that made a network namespace
// of their own.
bool bringUpLoopback();

// Runs `body` in a child process, inside a network namespace of its own with
// only the loopback up, and returns the child's exit status: body's result, or
// kNoNamespace when the namespace could not be made (-1 if the child did not
// exit normally).
constexpr int kNoNamespace = 2;
int runInLoopbackOnlyNamespace(const std::function<int()>& body);

// ---- port 161 ------------------------------------------------------------------

// Tests that bind port 161 run one at a time within a network namespace, also
// when the test runner starts several test processes at once.
class Port161Lock
{
public:
    Port161Lock();
    ~Port161Lock();
    Port161Lock(const Port161Lock&) = delete;
    Port161Lock& operator=(const Port161Lock&) = delete;

private:
    int m_fd = -1;
};

// ---- scripted agent ----------------------------------------------------------

struct Outgoing
{
    Bytes bytes;
    bool fromOtherPort = false; // sent from a second socket, not from port 161
};

struct Incoming
{
    Bytes bytes;
    long long atMs; // since the agent started
};

// Listens on `address` port 161 (IPv4 or IPv6 text) and answers every datagram
// with what the script returns. Runs until destroyed.
class MockAgent
{
public:
    using Script = std::function<std::vector<Outgoing>(const Bytes& request)>;
    MockAgent(const std::string& address, Script script);
    ~MockAgent();
    MockAgent(const MockAgent&) = delete;
    MockAgent& operator=(const MockAgent&) = delete;

    bool ok() const { return m_fd >= 0; }
    std::vector<Incoming> received();

    // Scripts for the common cases.
    static Script silent();
    static Script reply(Bytes bytes);
    static Script replies(std::vector<Outgoing> out);

private:
    void run(std::stop_token stop);

    int m_fd = -1;
    int m_otherFd = -1;
    Script m_script;
    std::mutex m_mutex;
    std::vector<Incoming> m_received;
    Stopwatch m_clock;
    std::jthread m_thread;
};

// ---- net-snmp's snmpd ---------------------------------------------------------

// The agent's configuration as the tests know it.
struct SnmpdValues
{
    static constexpr const char* kWritableOid = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.0";
    static constexpr const char* kMissingOid = "1.3.6.1.4.1.32473.886.300.369.8531.1.9.0";
    static constexpr const char* kSysName = "printer-one";
    static constexpr int kRawPort = 9100;
};

// snmpd on 127.0.0.1, ::1 and fd77::1, port 161, with the device-ID, port and
// writable objects; read community "public", write community "private".
class Snmpd
{
public:
    Snmpd();
    ~Snmpd();
    Snmpd(const Snmpd&) = delete;
    Snmpd& operator=(const Snmpd&) = delete;
    // Empty when it answers; otherwise what went wrong, with its log.
    const std::string& error() const { return m_error; }

private:
    testsupport::TempDir m_dir;
    std::unique_ptr<testsupport::ChildProcess> m_process;
    std::string m_error;
};

} // namespace prnnettest

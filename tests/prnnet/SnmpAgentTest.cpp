// The SNMP operations and status reads against a real, independent agent:
// net-snmp's snmpd, configured with the printer family's objects.
#include "SnmpTestKit.h"
#include "prnnet/prnnet.h"

#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace prnnettest;

namespace {

// Checks the SNMP calls and the printer reads built on them against a running snmpd, which each
// test starts for itself. A call sends its request to the agent, the bindings of the reply go
// through BindingLog's callback into a shared log, and the test takes them out and compares them
// with the values the agent was set up with. The reads that decode a reply are judged by their
// output arguments instead. SetUp holds the port 161 lock before it starts the agent, and the lock
// outlasts the agent.
class AgentTest : public testing::Test
{
protected:
    void SetUp() override
    {
        PRNFLASH_REQUIRE_ISOLATION();
        m_port161 = std::make_unique<Port161Lock>();
        m_agent = std::make_unique<Snmpd>();
        ASSERT_TRUE(m_agent->error().empty()) << m_agent->error();
        // The log is shared between tests, so bindings left by an earlier one would be counted
        // here.
        BindingLog::clear();
    }
    void TearDown() override
    {
        // Also runs when SetUp stopped early; resetting an empty pointer does nothing. The port
        // lock is still held while the agent goes.
        m_agent.reset();
        // The environment belongs to the process, so a community set by one test would otherwise
        // change the default in the next.
        unsetenv("PRNNET_DEFAULT_COMMUNITY");
    }

    // Built from the byte range, so the length comes from the value and not from a terminating
    // NUL.
    static std::string valueText(const SeenBinding& b) { return std::string(b.value.begin(), b.value.end()); }

    std::unique_ptr<Port161Lock> m_port161;
    std::unique_ptr<Snmpd> m_agent;
};

TEST_F(AgentTest, GetOperationReadsTheDeviceIdOverBothFamilies)
{
    // Both objects travel in one request, and the bindings are expected back in the same order.
    const char* const oids[] = { kDeviceIdOid, kPortOid };
    for (const char* host : { "127.0.0.1", "::1", "localhost" }) {
        ASSERT_EQ(SNMPGetOperation(host, "public", 2000, 2, oids, BindingLog::callback()), 1) << host;
        const auto seen = BindingLog::take();
        ASSERT_EQ(seen.size(), 2u) << host;
        EXPECT_EQ(seen[0].oid, oidBytes(kDeviceIdOid));
        // 0x04 is the BER tag of an octet string, 0x02 below that of an integer.
        EXPECT_EQ(seen[0].tag, 0x04);
        EXPECT_EQ(valueText(seen[0]), sampleDeviceId());
        EXPECT_EQ(seen[1].tag, 0x02);
        // An integer arrives as big-endian bytes: 0x23 * 256 + 0x8C = 8960 + 140 = 9100.
        EXPECT_EQ(seen[1].value, (Bytes { 0x23, 0x8C }));
    }
}

TEST_F(AgentTest, EmptyOrNullCommunityOfAGetIsTheDefault)
{
    const char* const oids[] = { kDeviceIdOid };
    EXPECT_EQ(SNMPGetOperation("127.0.0.1", "", 2000, 1, oids, nullptr), 1);
    EXPECT_EQ(SNMPGetOperation("127.0.0.1", nullptr, 2000, 1, oids, nullptr), 1);
    // The run-time setting is what "default" means: a community the agent
    // does not know gets no answer.
    setenv("PRNNET_DEFAULT_COMMUNITY", "nobody", 1);
    // The short time-out keeps the test quick, as this call has to wait it out in full.
    EXPECT_EQ(SNMPGetOperation("127.0.0.1", "", 500, 1, oids, nullptr), 0);
    // The agent knows this community too. That the result changes with the variable shows that the
    // setting is read at the call and not kept from the first use.
    setenv("PRNNET_DEFAULT_COMMUNITY", "private", 1);
    EXPECT_EQ(SNMPGetOperation("127.0.0.1", "", 2000, 1, oids, nullptr), 1);
}

TEST_F(AgentTest, WrongCommunityGetsNoReplyWithinTheTimeOut)
{
    const char* const oids[] = { kDeviceIdOid };
    const Stopwatch clock;
    EXPECT_EQ(SNMPGetOperation("127.0.0.1", "wrong", 1000, 1, oids, BindingLog::callback()), 0);
    // The lower bound shows that the call waited and did not fail at once; it sits 100 ms under
    // the time-out to allow for timer rounding.
    EXPECT_GE(clock.ms(), 900);
    EXPECT_LE(clock.ms(), 3000);
    EXPECT_TRUE(BindingLog::take().empty());
}

TEST_F(AgentTest, UnknownObjectIsNoSuchNameAfterTheCallbackSawIt)
{
    const char* const oids[] = { SnmpdValues::kMissingOid };
    // A reply did come, so the callback gets its binding, but the error status in it turns the
    // result into 0.
    EXPECT_EQ(SNMPGetOperation("127.0.0.1", "public", 2000, 1, oids, BindingLog::callback()), 0);
    const auto seen = BindingLog::take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].oid, oidBytes(SnmpdValues::kMissingOid));

    // SNMPGetV4 only reports that a reply came.
    EXPECT_EQ(SNMPGetV4("127.0.0.1", "public", 1, oids, 2000, BindingLog::callback()), 1);
    // One binding again and not two, because take() above emptied the log.
    EXPECT_EQ(BindingLog::take().size(), 1u);
}

TEST_F(AgentTest, SetOperationWritesWhatAGetReadsBack)
{
    // The four arrays run in parallel, one entry per object. Lengths are signed chars, so a single
    // value can have at most 127 bytes.
    const char* const oids[] = { SnmpdValues::kWritableOid };
    const unsigned char value[] = { 0x2A };
    const unsigned char* const values[] = { value };
    const signed char lengths[] = { 1 };
    const unsigned char tags[] = { 0x02 };
    ASSERT_EQ(SNMPSetOperation("127.0.0.1", "private", 2000, 1, oids, values, lengths, tags), 1);
    // Read back with the read-only community, so the new value is seen to be stored in the agent
    // and not merely echoed in the reply to the set.
    ASSERT_EQ(SNMPGetOperation("127.0.0.1", "public", 2000, 1, oids, BindingLog::callback()), 1);
    const auto seen = BindingLog::take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].tag, 0x02);
    EXPECT_EQ(seen[0].value, (Bytes { 0x2A }));

    // A read-only community may not write; an empty one is sent empty and unknown.
    EXPECT_EQ(SNMPSetOperation("127.0.0.1", "public", 2000, 1, oids, values, lengths, tags), 0);
    EXPECT_EQ(SNMPSetOperation("127.0.0.1", "", 500, 1, oids, values, lengths, tags), 0);
}

TEST_F(AgentTest, GetV4ReadsTheDeviceId)
{
    const char* const oids[] = { kDeviceIdOid };
    // Here the count and the objects come before the time-out; SNMPGetOperation takes the time-out
    // first.
    ASSERT_EQ(SNMPGetV4("127.0.0.1", "public", 1, oids, 2000, BindingLog::callback()), 1);
    const auto seen = BindingLog::take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(valueText(seen[0]), sampleDeviceId());
}

TEST_F(AgentTest, GetV6ReachesTheAgentFromEveryLocalAddress)
{
    // Local IPv6 addresses inside the namespace: fd77::1, fd77::2 and two
    // link-local ones; ::1 stays out. Each gets its own reply.
    const char* const oids[] = { kDeviceIdOid };
    const Stopwatch clock;
    ASSERT_EQ(SNMPGetV6("fd77::1", "public", 1, oids, 3000, BindingLog::callback()), 1);
    // The call may wait 3000 ms, so less than 2500 means that it stopped once the replies were in.
    EXPECT_LT(clock.ms(), 2500) << "all replies came, so the wait should end early";
    const auto seen = BindingLog::take();
    // The bound is 2 and not the full number of addresses, so the test does not depend on replies
    // to the link-local ones.
    ASSERT_GE(seen.size(), 2u);
    for (const SeenBinding& b : seen)
        EXPECT_EQ(valueText(b), sampleDeviceId());
}

TEST_F(AgentTest, StatusReadsDecodeTheRecord)
{
    // Decoded by the test kit from the sample record, as the common yardstick for every read
    // below.
    const PRINTER_STATUS expected = toStatus(sampleStatusRecord());
    // Wraps calls with different parameters into one shape, so the same checks run on all of them.
    struct Read
    {
        const char* name;
        std::function<int(PRINTER_STATUS*)> run;
    };
    // The number passed to V3 counts tries, the one passed to V4 is in milliseconds. The null and
    // empty communities stand for the default one.
    const Read reads[] = {
        { "V3 over IPv4",
          [](PRINTER_STATUS* s) { return NetworkReadStatusV3("127.0.0.1", "public", 3, s); } },
        { "V3 over IPv6", [](PRINTER_STATUS* s) { return NetworkReadStatusV3("fd77::1", "public", 1, s); } },
        { "V3 by name", [](PRINTER_STATUS* s) { return NetworkReadStatusV3("localhost", "public", 1, s); } },
        { "V4", [](PRINTER_STATUS* s) { return NetworkReadStatusV4("127.0.0.1", "public", 1000, s); } },
        { "V2", [](PRINTER_STATUS* s) { return NetworkReadStatusV2("127.0.0.1", nullptr, s); } },
        { "legacy", [](PRINTER_STATUS* s) { return NetworkReadStatus("127.0.0.1", "", s); } },
        { "legacy over IPv6", [](PRINTER_STATUS* s) { return NetworkReadStatus("::1", "public", s); } },
    };
    for (const Read& r : reads) {
        PRINTER_STATUS status {};
        ASSERT_EQ(r.run(&status), 1) << r.name;
        // Compares the whole struct, so a field that the read leaves at its zero start is noticed
        // wherever the record has another value.
        EXPECT_EQ(std::memcmp(&status, &expected, sizeof status), 0) << r.name;
        // Fixed numbers as well, because the library and the kit's decoder could agree on the same
        // wrong field.
        EXPECT_EQ(status.printer_state, 0x0A) << r.name;
        EXPECT_EQ(status.error_class, 1) << r.name;
        EXPECT_EQ(status.error_code, 31) << r.name;
    }
}

TEST_F(AgentTest, StatusReadExAlsoGivesManufacturerAndModel)
{
    PRINTER_STATUS status {};
    // Filled beforehand, so a call that leaves the texts alone cannot pass.
    char manufacturer[512] = "stale";
    char model[512] = "stale";
    ASSERT_EQ(NetworkReadStatusEx("127.0.0.1", "public", &status, manufacturer, model), 1);
    EXPECT_STREQ(manufacturer, "Acme");
    EXPECT_STREQ(model, "Laser 5");
    EXPECT_EQ(status.error_code, 31);
}

TEST_F(AgentTest, RawPortAndModelName)
{
    int port = 0;
    ASSERT_EQ(GetRAWPortNum("127.0.0.1", "public", &port), 1);
    EXPECT_EQ(port, SnmpdValues::kRawPort);
    char model[64] = {};
    ASSERT_EQ(GetModelName("::1", "public", model, sizeof model), 1);
    EXPECT_STREQ(model, "Laser 5");
    // "Laser 5" needs 8 bytes with its NUL.
    EXPECT_EQ(GetModelName("127.0.0.1", "public", model, 7), 0);
    EXPECT_EQ(GetModelName("127.0.0.1", "public", model, 8), 1);
}

TEST_F(AgentTest, RemotePhysAddressOfTheLabInterface)
{
    // The agent runs in the same namespace, so its interface index is the kernel's.
    const unsigned index = if_nametoindex("lab0");
    ASSERT_NE(index, 0u);
    // The hardware address as this namespace's kernel reports it.
    ifreq req {};
    // Copying one byte less than the field holds keeps the last zero of the cleared struct as
    // terminator.
    std::strncpy(req.ifr_name, "lab0", IFNAMSIZ - 1);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The request only needs some socket to go through; nothing is sent on it.
    ASSERT_EQ(ioctl(fd, SIOCGIFHWADDR, &req), 0);
    close(fd);
    const auto* hw = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    const Bytes mac(hw, hw + 6);

    unsigned char out[6] = {};
    // Goes in as the room in out and comes back as the number of bytes written.
    int length = sizeof out;
    ASSERT_EQ(GetRemotePhysAddress("127.0.0.1", "public", 2000, static_cast<int>(index), out, &length), 1);
    EXPECT_EQ(length, 6);
    EXPECT_EQ(Bytes(out, out + 6), mac);
}

TEST_F(AgentTest, NoDescriptorOutlivesACall)
{
    const char* const oids[] = { kDeviceIdOid };
    const char* const missing[] = { SnmpdValues::kMissingOid };
    // The calls end in different ways: with a value, with an error status and by time-out, since
    // each way out has to close its socket.
    const std::function<void()> calls[] = {
        [&] { SNMPGetOperation("127.0.0.1", "public", 1000, 1, oids, nullptr); },
        [&] { SNMPGetOperation("127.0.0.1", "public", 1000, 1, missing, nullptr); },
        [&] { SNMPGetOperation("127.0.0.1", "wrong", 100, 1, oids, nullptr); },
        [&] { SNMPGetV4("127.0.0.1", "public", 1, oids, 1000, nullptr); },
        [&] { SNMPGetV6("fd77::1", "public", 1, oids, 1000, nullptr); },
        [&] {
            PRINTER_STATUS s;
            NetworkReadStatusV3("127.0.0.1", "public", 1, &s);
        },
        [&] {
            PRINTER_STATUS s;
            NetworkReadStatus("127.0.0.1", "public", &s);
        },
        [&] {
            int port;
            GetRAWPortNum("127.0.0.1", "public", &port);
        },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        // Counted anew for each call, so a descriptor left open is charged to the call that opened
        // it.
        const int before = testsupport::countOpenFds();
        calls[i]();
        EXPECT_EQ(testsupport::countOpenFds(), before) << "call " << i;
    }
}

} // namespace

// Faults a real agent does not produce, from a scripted agent on port 161 of
// 127.0.0.2 (and fd77::2): oversized and foreign datagrams, replies from the
// wrong port, silence, and values that do not fit the outputs.
#include "SnmpTestKit.h"
#include "prnnet/prnnet.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace prnnettest;

namespace {

// Sends the library replies built by hand and checks the result, the bindings seen by the callback
// and often the time taken. A test passes a script to agent(), which binds a MockAgent to port 161
// of one of these two addresses; the mock answers while the library call runs and records the
// requests for later checks. The mock has to live as long as the calls it serves. Each is a local
// of its test, so it gives up the port before the fixture drops its lock on port 161.
constexpr const char* kAgent = "127.0.0.2";
constexpr const char* kAgentV6 = "fd77::2";

// One binding holding the device ID as an octet string, with error status 0 unless a test asks for
// a failure.
Bytes deviceIdReply(const std::string& deviceId, unsigned char errorStatus = 0)
{
    return makeMessage("public", errorStatus, { { kDeviceIdOid, 0x04, textBytes(deviceId) } });
}

// A well-formed reply of exactly `size` bytes (sizes above 300).
Bytes replyOfSize(std::size_t size)
{
    // The first build only measures the overhead. If 484 bytes are wanted and the message has,
    // say, 530, the text is shortened by 46 and the message built again. That works as long as the
    // length fields keep their width, which is why small sizes are ruled out.
    std::string text(size, 'x');
    Bytes m = deviceIdReply(text);
    text.resize(text.size() - (m.size() - size));
    m = deviceIdReply(text);
    // Fails here, and not later in a puzzling way, if the second build is still off.
    EXPECT_EQ(m.size(), size);
    return m;
}

class FaultTest : public testing::Test
{
protected:
    void SetUp() override
    {
        PRNFLASH_REQUIRE_ISOLATION();
        m_port161 = std::make_unique<Port161Lock>();
        BindingLog::clear();
    }

    // Starts the scripted agent; the test fails if port 161 cannot be had.
    std::unique_ptr<MockAgent> agent(MockAgent::Script script, const char* address = kAgent)
    {
        // The script is moved into the mock, so each mock needs a script of its own.
        auto a = std::make_unique<MockAgent>(address, std::move(script));
        // A fatal assertion is not possible in a function that returns a value, so the test runs
        // on after a failed bind.
        EXPECT_TRUE(a->ok()) << "cannot bind " << address << ":161";
        return a;
    }

    // An array of one, so it can be passed wherever the calls expect a list of objects.
    const char* const m_oids[1] = { kDeviceIdOid };
    std::unique_ptr<Port161Lock> m_port161;
};

TEST_F(FaultTest, OversizedReplyIsAFailedReceive)
{
    struct Case
    {
        std::size_t size;
        int getOperation; // also SNMPSetOperation
        int getV4;
    };
    // 484 bytes is the receive size of the get and set; 1024 that of SNMPGetV4.
    const Case cases[] = { { 484, 1, 1 }, { 485, 0, 1 }, { 1024, 0, 1 }, { 1025, 0, 0 } };
    const unsigned char value[] = { 1 };
    const unsigned char* const values[] = { value };
    const signed char lengths[] = { 1 };
    const unsigned char tags[] = { 0x02 };
    for (const Case& c : cases) {
        // A new mock for each size; the one before it is gone at the end of its round, which frees
        // the address.
        const auto mock = agent(MockAgent::reply(replyOfSize(c.size)));
        EXPECT_EQ(SNMPGetOperation(kAgent, "public", 2000, 1, m_oids, BindingLog::callback()), c.getOperation)
            << c.size;
        // The expected result doubles as the number of bindings: a reply that is too long must not
        // reach the callback, even in part.
        EXPECT_EQ(BindingLog::take().size(), static_cast<std::size_t>(c.getOperation)) << c.size;
        // The mock sends the same reply whatever the request, so the set can be tested with the
        // answer to a get.
        EXPECT_EQ(SNMPSetOperation(kAgent, "public", 2000, 1, m_oids, values, lengths, tags), c.getOperation)
            << c.size;
        EXPECT_EQ(SNMPGetV4(kAgent, "public", 1, m_oids, 2000, BindingLog::callback()), c.getV4) << c.size;
        EXPECT_EQ(BindingLog::take().size(), static_cast<std::size_t>(c.getV4)) << c.size;
    }
}

TEST_F(FaultTest, ForeignDatagram)
{
    const auto mock = agent(MockAgent::reply(textBytes("this is not SNMP")));
    // SNMPGetV4 counts any reply; the get and set give up at the first one.
    EXPECT_EQ(SNMPGetV4(kAgent, "public", 1, m_oids, 2000, BindingLog::callback()), 1);
    const Stopwatch clock;
    EXPECT_EQ(SNMPGetOperation(kAgent, "public", 2000, 1, m_oids, BindingLog::callback()), 0);
    // Well under the 2000 ms allowed, so the call ended at the bad datagram and did not wait for
    // another.
    EXPECT_LT(clock.ms(), 1000);
    // Covers both calls, as the log was not emptied in between: text that does not parse gives no
    // binding.
    EXPECT_TRUE(BindingLog::take().empty());
}

TEST_F(FaultTest, ReplyFromAnotherPortIsPassedOver)
{
    // The flag marks a reply that comes from another port than 161. It is sent first, so a call
    // that took whatever arrives first would report the impostor.
    const auto mock = agent(
        MockAgent::replies({ { deviceIdReply("impostor"), true }, { deviceIdReply("agent"), false } }));
    EXPECT_EQ(SNMPGetV4(kAgent, "public", 1, m_oids, 2000, BindingLog::callback()), 1);
    EXPECT_EQ(SNMPGetOperation(kAgent, "public", 2000, 1, m_oids, BindingLog::callback()), 1);
    const auto seen = BindingLog::take();
    // One binding from each of the two calls; an accepted impostor would show in the number or in
    // the text.
    ASSERT_EQ(seen.size(), 2u);
    for (const SeenBinding& b : seen)
        EXPECT_EQ(std::string(b.value.begin(), b.value.end()), "agent");
}

TEST_F(FaultTest, OnlyTheImpostorAnswersSoTheWaitRunsOut)
{
    const auto mock = agent(MockAgent::replies({ { deviceIdReply("impostor"), true } }));
    const Stopwatch clock;
    EXPECT_EQ(SNMPGetV4(kAgent, "public", 1, m_oids, 1000, BindingLog::callback()), 0);
    // The stray reply arrives early, so a wait this long shows that it did not end the call.
    EXPECT_GE(clock.ms(), 900);
    EXPECT_LE(clock.ms(), 3000);
    EXPECT_TRUE(BindingLog::take().empty());
}

TEST_F(FaultTest, SilentAgentBoundsEveryWait)
{
    const auto mock = agent(MockAgent::silent());
    // The second mock can use port 161 as well because it is bound to another address.
    const auto mockV6 = agent(MockAgent::silent(), kAgentV6);
    // Each case has a window: the lower bound proves that the call really waited, the upper one
    // that it did not wait much longer than asked.
    struct Case
    {
        const char* name;
        std::function<int()> run;
        int expected;
        long long minMs, maxMs;
    };
    PRINTER_STATUS status {};
    // Zero tries still cost about a second, so one query is made anyway, whereas 0 ms returns at
    // once. NetworkReadStatus takes no time-out, and its own wait comes to at least 3 seconds. For
    // the 50 ms case the lower bound is 40, again to allow for timer rounding.
    const Case cases[] = {
        { "SNMPGetOperation", [&] { return SNMPGetOperation(kAgent, "public", 1000, 1, m_oids, nullptr); }, 0,
          900, 3000 },
        { "SNMPGetV4", [&] { return SNMPGetV4(kAgent, "public", 1, m_oids, 1000, nullptr); }, 0, 900, 3000 },
        // SNMPGetV6 reports only that it sent.
        { "SNMPGetV6", [&] { return SNMPGetV6(kAgentV6, "public", 1, m_oids, 1000, nullptr); }, 1, 900,
          3000 },
        { "NetworkReadStatusV3 with 0 tries",
          [&] { return NetworkReadStatusV3(kAgent, "public", 0, &status); }, 0, 900, 3000 },
        { "NetworkReadStatusV4 0 ms", [&] { return NetworkReadStatusV4(kAgent, "public", 0, &status); }, 0, 0,
          500 },
        { "NetworkReadStatusV4 over IPv6",
          [&] { return NetworkReadStatusV4(kAgentV6, "public", 50, &status); }, 0, 40, 1000 },
        { "NetworkReadStatus", [&] { return NetworkReadStatus(kAgent, "public", &status); }, 0, 3000, 6000 },
    };
    for (const Case& c : cases) {
        const Stopwatch clock;
        EXPECT_EQ(c.run(), c.expected) << c.name;
        const long long ms = clock.ms();
        EXPECT_GE(ms, c.minMs) << c.name;
        EXPECT_LE(ms, c.maxMs) << c.name;
    }
}

TEST_F(FaultTest, StatusReadV3TriesWithGrowingTimeOuts)
{
    const auto mock = agent(MockAgent::silent());
    PRINTER_STATUS status {};
    const Stopwatch clock;
    EXPECT_EQ(NetworkReadStatusV3(kAgent, "public", 2, &status), 0);
    // Two equal waits of 1000 ms would end after about 2000, so 2700 can only be reached if the
    // second wait is longer.
    EXPECT_GE(clock.ms(), 2700);
    EXPECT_LE(clock.ms(), 6000);
    const auto got = mock->received();
    // The number passed is the total of queries sent, not of repeats after a first one.
    ASSERT_EQ(got.size(), 2u);
    // The second query goes out when the first one's 1000 ms are over.
    EXPECT_GE(got[1].atMs - got[0].atMs, 900);
    EXPECT_LE(got[1].atMs - got[0].atMs, 2000);
}

// With ::1 as the only IPv6 address no local address takes part: nothing is
// sent, nothing is waited for, and the result is still "sent".
TEST_F(FaultTest, GetV6WithoutUsableLocalAddresses)
{
    // Only a number comes back from the namespace, so the three conditions are folded into 0 for
    // all met and 1 for any missed. kNoNamespace is told apart so that a machine without that
    // ability skips the test.
    const int status = runInLoopbackOnlyNamespace([&] {
        const Stopwatch clock;
        const int r = SNMPGetV6("::1", "public", 1, m_oids, 2000, BindingLog::callback());
        // Staying under 500 ms of the 2000 allowed shows that no wait was started.
        return r == 1 && clock.ms() < 500 && BindingLog::take().empty() ? 0 : 1;
    });
    if (status == kNoNamespace)
        GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(status, 0);
}

TEST_F(FaultTest, RefusedBeforeSending)
{
    const auto mock = agent(MockAgent::silent());
    PRINTER_STATUS status {};
    char model[64];
    unsigned char mac[8];
    // One byte short of the six of a hardware address, so the call is turned down for lack of
    // room.
    int macLength = 5;
    // The last part is not a number, so the object cannot be encoded.
    const char* const bad[] = { "1.3.6.x" };
    // One clock for all eight calls: together they stay below a single 1000 ms wait.
    const Stopwatch clock;
    EXPECT_EQ(NetworkReadStatusV4(kAgent, "public", -1, &status), 0);
    // A size of 1 has room for the terminating NUL and nothing else.
    EXPECT_EQ(GetModelName(kAgent, "public", model, 1), 0);
    EXPECT_EQ(GetRemotePhysAddress(kAgent, "public", 1000, 2, mac, &macLength), 0);
    EXPECT_EQ(SNMPGetOperation(kAgent, "public", 1000, 1, bad, nullptr), 0);
    EXPECT_EQ(SNMPGetV4(kAgent, "public", 1, bad, 1000, nullptr), 0);
    // Against a silent agent this call returns 1 once it has sent, so 0 here means that it stopped
    // earlier.
    EXPECT_EQ(SNMPGetV6(kAgentV6, "public", 1, bad, 1000, nullptr), 0);
    EXPECT_EQ(SNMPGetV4("not-an-address", "public", 1, m_oids, 1000, nullptr), 0);
    EXPECT_EQ(NetworkReadStatusV3("no-such-host.invalid", "public", 1, &status), 0);
    EXPECT_LT(clock.ms(), 1000);
    // The mock would have recorded any request sent to the IPv4 address. The IPv6 one has no mock,
    // so there the result alone decides.
    EXPECT_TRUE(mock->received().empty());
}

TEST_F(FaultTest, GetOperationWithEmptyCommunitySendsTheDefault)
{
    const auto mock = agent(MockAgent::silent());
    const unsigned char value[] = { 1 };
    const unsigned char* const values[] = { value };
    const signed char lengths[] = { 1 };
    const unsigned char tags[] = { 0x02 };
    // The results are ignored, since a silent agent makes all three calls time out; what counts is
    // the bytes the mock recorded.
    SNMPGetOperation(kAgent, "", 100, 1, m_oids, nullptr);
    SNMPSetOperation(kAgent, "", 100, 1, m_oids, values, lengths, tags);
    SNMPSetOperation(kAgent, nullptr, 100, 1, m_oids, values, lengths, tags);
    const auto got = mock->received();
    ASSERT_EQ(got.size(), 3u);
    // In the order of the calls: an empty community becomes the default in a get but stays empty
    // in a set, while null becomes the default in a set too.
    const char* expected[] = { "public", "", "public" };
    for (std::size_t i = 0; i < got.size(); ++i) {
        char community[512];
        // A SetRequest parses as a reply; a GetRequest with the request parser.
        const Bytes& m = got[i].bytes;
        // Only the community is wanted, so null is passed for the other outputs.
        const int ok = i == 0 ? parseSnmpGetRequest(m.data(), static_cast<int>(m.size()), nullptr, community,
                                                    nullptr, nullptr, nullptr, nullptr)
                              : parseSnmpResponse(m.data(), static_cast<int>(m.size()), nullptr, community,
                                                  nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(ok, 1) << i;
        EXPECT_STREQ(community, expected[i]) << i;
    }
}

TEST_F(FaultTest, NoSuchNameLeavesTheStatusUnread)
{
    // Error status 2 is noSuchName in SNMPv1, and tag 0x05 with no bytes is a null value.
    const auto mock = agent(MockAgent::reply(makeMessage("public", 2, { { kDeviceIdOid, 0x05, {} } })));
    PRINTER_STATUS status {};
    // The reply arrives well within the time, so the 0 comes from its error status and not from a
    // time-out.
    EXPECT_EQ(NetworkReadStatusV4(kAgent, "public", 1000, &status), 0);
    int port = 0;
    EXPECT_EQ(GetRAWPortNum(kAgent, "public", &port), 0);
}

TEST_F(FaultTest, DeviceIdLongerThanTheReplyBuffer)
{
    // The reply buffer keeps 511 bytes of the value: a status record within
    // them decodes, one beyond them does not, and nothing overruns.
    const std::string sts = "STS:" + base64(sampleStatusRecord()) + ";";
    struct Case
    {
        std::string deviceId;
        int expected;
    };
    // In the second case the record ends at byte 362 + 4 + 144 - 1 = 509 and the semicolon is byte
    // 510, the last of the 511 kept. Five more characters in front push the end of the record past
    // the cut.
    const Case cases[] = {
        { sts + std::string(800, 'x'), 1 },
        { std::string(362, 'x') + sts, 1 }, // the value's last character is byte 509
        { std::string(367, 'x') + sts, 0 }, // the cut leaves 140 of its 144 characters
        { std::string(600, 'x') + sts, 0 },
    };
    for (const Case& c : cases) {
        const auto mock = agent(MockAgent::reply(deviceIdReply(c.deviceId)));
        PRINTER_STATUS status {};
        // The V4 read has to take in replies of more than 949 bytes here, which would be too long
        // for a get with its 484.
        EXPECT_EQ(NetworkReadStatusV4(kAgent, "public", 1000, &status), c.expected) << c.deviceId.size();
    }
}

TEST_F(FaultTest, ExtractedTextsAreBounded)
{
    const std::string sts = "STS:" + base64(sampleStatusRecord()) + ";";
    {
        // Without "MFG:" the manufacturer is empty; the model is whatever "MDL:" says.
        // 405 bytes of device ID: the reply stays within the 484 bytes of a get.
        const auto mock = agent(MockAgent::reply(deviceIdReply("MDL:" + std::string(250, 'm') + ";" + sts)));
        PRINTER_STATUS status {};
        // Both texts start out filled, so an empty manufacturer shows that the call cleared it.
        char manufacturer[512] = "stale";
        char model[512] = "stale";
        ASSERT_EQ(NetworkReadStatusEx(kAgent, "public", &status, manufacturer, model), 1);
        EXPECT_STREQ(manufacturer, "");
        EXPECT_EQ(std::string(model), std::string(250, 'm'));

        // The legacy read keeps 255 characters, so this record is cut off.
        EXPECT_EQ(NetworkReadStatus(kAgent, "public", &status), 0);

        // A model name is at most 63 characters.
        char name[128];
        // The long model is cut to the limit and still counts as success, given enough room.
        ASSERT_EQ(GetModelName(kAgent, "public", name, sizeof name), 1);
        EXPECT_EQ(std::string(name), std::string(63, 'm'));
        // 63 characters and the NUL need 64 bytes, so a size of 63 is refused.
        EXPECT_EQ(GetModelName(kAgent, "public", name, 63), 0);
    }
    {
        // The block above has ended and its mock with it, so the same address can be bound again
        // with another reply.
        const auto mock = agent(MockAgent::reply(deviceIdReply("MFG:Acme;" + sts)));
        char name[8] = "stale";
        // A device ID without a model is no failure: the result is 1, and the old text is replaced
        // by an empty one.
        ASSERT_EQ(GetModelName(kAgent, "public", name, sizeof name), 1);
        EXPECT_STREQ(name, "");
    }
}

TEST_F(FaultTest, RawPortMustBeAUsablePort)
{
    struct Case
    {
        Bytes value;
        int result;
        int port;
    };
    // The bytes are big-endian, and leading zeros are accepted up to four bytes in all. Zero is
    // not a usable port, and 65536 is one above the highest.
    const Case cases[] = {
        { { 0x23, 0x8C }, 1, 9100 },
        { { 0x00, 0x00, 0x23, 0x8C }, 1, 9100 },
        { { 0x00 }, 0, -1 },
        { { 0x01, 0x00, 0x00 }, 0, -1 }, // 65536
        { { 0x00, 0x00, 0x00, 0x23, 0x8C }, 0, -1 }, // longer than 4 bytes: not taken
    };
    for (const Case& c : cases) {
        const auto mock = agent(MockAgent::reply(makeMessage("public", 0, { { kPortOid, 0x02, c.value } })));
        // Starts at -1, which the refused cases expect to find again: a failed call leaves the
        // output untouched.
        int port = -1;
        EXPECT_EQ(GetRAWPortNum(kAgent, "public", &port), c.result) << testing::PrintToString(c.value);
        EXPECT_EQ(port, c.port) << testing::PrintToString(c.value);
    }
}

TEST_F(FaultTest, RemotePhysAddressLengths)
{
    struct Case
    {
        std::size_t valueSize;
        int outputSize;
        int result;
    };
    // Up to 8 bytes are accepted if the output has room for them. 8 bytes into 6 fail, 9 fail even
    // with room for 16, and an empty value is no address.
    const Case cases[] = { { 6, 6, 1 }, { 8, 8, 1 }, { 8, 6, 0 }, { 9, 16, 0 }, { 0, 6, 0 } };
    for (const Case& c : cases) {
        const Bytes value(c.valueSize, 0xAB);
        // The object ends in 2, the same interface number that is passed to the call below.
        const auto mock
            = agent(MockAgent::reply(makeMessage("public", 0, { { "1.3.6.1.2.1.2.2.1.6.2", 0x04, value } })));
        // As large as the biggest output size in the table, so no case claims more room than there
        // is.
        unsigned char out[16] = {};
        // Reset in each round, because a successful call overwrites it with the length of the
        // address.
        int length = c.outputSize;
        EXPECT_EQ(GetRemotePhysAddress(kAgent, "public", 1000, 2, out, &length), c.result) << c.valueSize;
        if (c.result == 1) {
            EXPECT_EQ(length, static_cast<int>(c.valueSize));
            EXPECT_EQ(Bytes(out, out + length), value);
        }
        const auto got = mock->received();
        ASSERT_EQ(got.size(), 1u);
        // The request names the interface: ifPhysAddress.2.
        const Bytes& request = got[0].bytes;
        const Bytes oid = oidBytes("1.3.6.1.2.1.2.2.1.6.2");
        // Looks for the encoded object anywhere in the request, so the test does not depend on the
        // layout of the message around it.
        EXPECT_NE(std::search(request.begin(), request.end(), oid.begin(), oid.end()), request.end());
    }
}

TEST_F(FaultTest, NoDescriptorOutlivesAFailure)
{
    const auto mock = agent(MockAgent::reply(textBytes("junk")));
    // Needed for the calls that go to the IPv6 address, which then end by time-out and not by a
    // bad reply.
    const auto silentV6 = agent(MockAgent::silent(), kAgentV6);
    PRINTER_STATUS status {};
    // Covers failures at different stages: a reply that does not parse, no reply at all and a name
    // that cannot be resolved.
    const std::function<void()> calls[] = {
        [&] { SNMPGetOperation(kAgent, "public", 300, 1, m_oids, nullptr); },
        [&] { SNMPGetV4(kAgent, "public", 1, m_oids, 300, nullptr); },
        [&] { SNMPGetV6(kAgentV6, "public", 1, m_oids, 300, nullptr); },
        [&] { SNMPGetOperation("no-such-host.invalid", "public", 300, 1, m_oids, nullptr); },
        [&] { NetworkReadStatusV4(kAgent, "public", 300, &status); },
        [&] { NetworkReadStatus(kAgent, "public", &status); },
        [&] { NetworkReadStatusV4(kAgentV6, "public", 300, &status); },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        // Both mocks are already open, so their sockets are in both counts and only what the call
        // itself leaves behind can differ.
        const int before = testsupport::countOpenFds();
        calls[i]();
        EXPECT_EQ(testsupport::countOpenFds(), before) << "call " << i;
    }
}

} // namespace

// prnsim and prnfwgen as running programs: net-snmp's tools read and write
// the agent, real TCP connections feed the raw port, faults, several
// printers in one process, signals and exit codes.
#include "SimTestUtil.h"
#include "prnsim/Digest.h"
#include "prnsim/ImageHeader.h"

#include <TestSupport.h>
#include <arpa/inet.h>
#include <array>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace simtest;
using testsupport::readFile;
using testsupport::waitUntil;
namespace fs = std::filesystem;

namespace {

// The object IDs have no leading dot, the form prnsim's encodeOid is given throughout the tests.
// The net-snmp tools print the same IDs with a dot in front, which the expected texts have to
// include.
const std::string kDeviceId = "1.3.6.1.4.1.32473.886.300.369.8531.1.1.0";
const std::string kFirmware = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.1.0";
const std::string kVariant = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.3.0";
const std::string kRawPortObject = "1.3.6.1.4.1.2699.1.2.1.3.1.1.6.1.2";
const std::string kSysName = "1.3.6.1.2.1.1.5.0";
const std::string kSysObjectId = "1.3.6.1.2.1.1.2.0";

// The base64 status text a printer with these bytes must publish.
std::string expectedSts(uint8_t state, uint8_t errorClass, uint8_t errorCode)
{
    // Each byte of the record holds its own index, so byte 10 is 10, and three bytes are then
    // replaced. For expectedSts(3, 0, 200) byte 9 becomes 3, byte 74 becomes 0 and byte 75 becomes
    // 200. 108 bytes are a multiple of three, so the text has 144 characters and no "=" at its
    // end.
    Bytes record(108);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i);
    record[9] = state;
    record[74] = errorClass;
    record[75] = errorCode;
    return prnsim::base64Encode(record);
}

// Text made up of blanks and newlines, or no text, gives an empty result; the check on b keeps
// substr from being called with npos, which would throw.
std::string trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \n");
    const size_t e = s.find_last_not_of(" \n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The four bytes that follow a file in the stream. kNext keeps the package open for another file,
// on the same connection or a later one; kLast completes it and starts the update; kCancel drops
// it.
const Bytes kNext = hexBytes("AA5555AA");
const Bytes kLast = hexBytes("00000000");
const Bytes kCancel = hexBytes("FFFFFFFF");

// Builds a whole log line for exact comparison. An index of 1 with kImageC and kNext's text gives
// "file 1 bytes=17 sha256=... trailer=AA5555AA subcmd=-". The dash stands for no bytes after the
// trailer, and tests pass "none" as trailer when the stream ended before one.
std::string fileLine(int index, const Bytes& file, const std::string& trailer,
                     const std::string& subcmd = "-")
{
    return "file " + std::to_string(index) + " bytes=" + std::to_string(file.size())
        + " sha256=" + prnsim::sha256Hex(file) + " trailer=" + trailer + " subcmd=" + subcmd;
}

// Keeps the order of the log, so a comparison of the result with a list also checks the sequence
// of events.
std::vector<std::string> linesStarting(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
    return out;
}

// Free port on an address, for tests that need one port on several addresses.
int freePort(const std::string& address)
{
    // The address is bound with port 0, which lets the kernel choose, and getsockname then tells
    // the choice. The socket is closed before returning so that prnsim can bind the port itself. A
    // failure gives 0, which the caller has to check.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// ------------------------------------------------------------ net-snmp

class PrnsimNetSnmp : public ::testing::TestWithParam<std::string>
{
protected:
    // Each test gets its own process, bound to both loopback addresses, and the parameter decides
    // which of them the tools talk to. The port is looked up by address because port 0 may give
    // each address a different one.
    void SetUp() override
    {
        sim = std::make_unique<Prnsim>(std::vector<std::string> { "--bind",       "127.0.0.1,::1",
                                                                  "--snmp-port",  "0",
                                                                  "--raw-port",   "0",
                                                                  "--name",       "lobby",
                                                                  "--mfg",        "Acme",
                                                                  "--model",      "Laser 5",
                                                                  "--state",      "3",
                                                                  "--error-code", "200",
                                                                  "--phys",       "001122334455667788",
                                                                  "--phys-index", "3",
                                                                  "--sysoid",     "1.3.6.1.4.1.32473.1.7" });
        const bool v6 = GetParam() == "::1";
        target = (v6 ? "udp6:[::1]:" : "127.0.0.1:") + std::to_string(sim->port("snmp", "", GetParam()));
    }

    testsupport::RunResult get(const std::string& community, const std::vector<std::string>& oids)
    {
        // One try with a time-out of one second, so a request that the agent ignores fails after
        // about a second; the wrong-community test measures that. "-Ov" prints the value without
        // the object ID, and "-On" keeps IDs inside values numeric.
        std::vector<std::string> args { "-v1", "-c", community, "-On", "-Ov", "-t", "1", "-r", "0", target };
        args.insert(args.end(), oids.begin(), oids.end());
        return netSnmp("snmpget", args, sim->dir());
    }

    std::unique_ptr<Prnsim> sim;
    std::string target;
};

TEST_P(PrnsimNetSnmp, ReadsEveryObject)
{
    // Name, state, error code, hardware address and system object ID come from the options in
    // SetUp, while firmware and variant are prnsim's defaults. The last row ends in 3 because of
    // --phys-index, and its nine bytes show that the address is not limited to six.
    const std::pair<std::string, std::string> rows[] = {
        { kSysObjectId, "OID: .1.3.6.1.4.1.32473.1.7" },
        { kSysName, "STRING: \"lobby\"" },
        { kFirmware, "STRING: \"01.02.03\"" },
        { kVariant, "STRING: \"JP01\"" },
        { kDeviceId, "STRING: \"MFG:Acme;MDL:Laser 5;STS:" + expectedSts(3, 0, 200) + ";\"" },
        // One object per printer: it names the port of the first address.
        { kRawPortObject, "INTEGER: " + std::to_string(sim->rawPort()) },
        { "1.3.6.1.2.1.2.2.1.6.3", "Hex-STRING: 00 11 22 33 44 55 66 77 88" },
    };
    for (const auto& [oid, value] : rows) {
        // One request per row, so that a failure names its object and does not hide the rows after
        // it.
        const auto r = get("public", { oid });
        EXPECT_EQ(r.status, 0) << oid << ": " << r.err;
        EXPECT_EQ(trim(r.out), value) << oid;
    }
    // Several objects in one request come back in their order.
    const auto r = get("public", { kVariant, kSysName, kFirmware });
    EXPECT_EQ(r.out, "STRING: \"JP01\"\nSTRING: \"lobby\"\nSTRING: \"01.02.03\"\n");
}

TEST_P(PrnsimNetSnmp, SetWritesTheRawPortObject)
{
    // The list is used three times with single entries changed in place: index 2 is the community
    // and the entry before the last is the type letter. Adding options in front of the community
    // or behind the value would move both.
    std::vector<std::string> args { "-v1", "-c", "private", "-On",          "-Ov", "-t",  "1",
                                    "-r",  "0",  target,    kRawPortObject, "i",   "9101" };
    auto r = netSnmp("snmpset", args, sim->dir());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trim(r.out), "INTEGER: 9101");
    // The reply to the set could merely repeat what was sent, so a separate get checks that the
    // value was stored.
    EXPECT_EQ(trim(get("public", { kRawPortObject }).out), "INTEGER: 9101");

    // The read community cannot write, and a text is no port.
    args[2] = "public";
    r = netSnmp("snmpset", args, sim->dir());
    EXPECT_NE(r.status, 0);
    // The agent stays silent towards a community that may not write, so the tool reports a
    // time-out and not an SNMP error.
    EXPECT_NE(r.err.find("Timeout"), std::string::npos) << r.err;
    // The community that may write is put back first. The refusal that follows is then due to the
    // type: "s" sends 9101 as the text "9101" instead of an integer.
    args[2] = "private";
    args[args.size() - 2] = "s";
    r = netSnmp("snmpset", args, sim->dir());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("badValue"), std::string::npos) << r.err;
}

TEST_P(PrnsimNetSnmp, WrongCommunityIsIgnoredAndUnknownObjectIsNoSuchName)
{
    const auto start = std::chrono::steady_clock::now();
    auto r = get("secret", { kSysName });
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Timeout"), std::string::npos) << r.err;
    // The limit lies a little under the one second of "-t 1" to allow for timer differences. A
    // tool that failed at once, for instance on a bad argument, would not reach it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "snmpget must have waited for its time-out";

    // In SNMPv1 one unknown object fails the whole get. The known object comes first so that the
    // error index has to point to the second binding, from which the tool takes the "Failed
    // object" line.
    r = get("public", { kSysName, "1.3.6.1.2.1.1.9.0" });
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("noSuchName"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed object: .1.3.6.1.2.1.1.9.0"), std::string::npos) << r.err;
}

// GoogleTest allows just letters, digits and underscores in test names, so the addresses need
// names of their own.
INSTANTIATE_TEST_SUITE_P(Families, PrnsimNetSnmp, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& p) { return p.param == "::1" ? std::string("IPv6") : "IPv4"; });

// ------------------------------------------------------------ raw port

struct StreamCase
{
    // Becomes part of the test's name, so it must be unique in the table and consist of letters
    // and digits.
    const char* name;
    // One entry per TCP connection, sent in this order. A package may spread over several of them,
    // and file numbers continue from one connection to the next.
    std::vector<Bytes> connections;
    // Expected content of files/0.bin, files/1.bin and so on, without trailers and subcommands.
    std::vector<Bytes> files;
    std::vector<std::string> fileLines; // expected "file" lines, in order
    std::string finalLine; // prefix of the line that shows the printer's reaction
};

// Different seeds give the images different content and digests, so files saved or logged in the
// wrong order are noticed. kImageC is the smallest image with a payload: a 16-byte header and one
// byte.
const Bytes kImageA = image(10000, 11);
const Bytes kImageB = image(8192, 12); // a multiple of 4096
const Bytes kImageC = image(17, 13);
const Bytes kPlain = plainData(5000, 14);

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show a dump of the struct's bytes.
void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

class PrnsimStream : public ::testing::TestWithParam<StreamCase>
{
};

TEST_P(PrnsimStream, FilesOnDiskAndLogLines)
{
    const StreamCase& c = GetParam();
    Prnsim sim({ "--snmp-port", "0", "--raw-port", "0", "--update-time", "200" });
    for (size_t i = 0; i < c.connections.size(); ++i) {
        ASSERT_TRUE(sendStream("127.0.0.1", sim.rawPort(), c.connections[i])) << "connection " << i;
        // One connection after the other, so file numbers follow the table.
        ASSERT_TRUE(sim.waitForLog("close " + std::to_string(i))) << "connection " << i;
    }
    // The printer's reaction can come after the connection has closed, so the log is read once
    // this line is there. The comparisons below do not wait.
    ASSERT_TRUE(sim.waitForLog(c.finalLine)) << c.finalLine;
    const auto lines = sim.logLines();
    EXPECT_EQ(linesStarting(lines, "file "), c.fileLines);
    for (size_t i = 0; i < c.files.size(); ++i) {
        const std::string onDisk
            = readFile(sim.outDir() / "printer" / "files" / (std::to_string(i) + ".bin"));
        // Comparing inside EXPECT_TRUE keeps thousands of binary bytes out of the failure message,
        // which EXPECT_EQ would print.
        EXPECT_TRUE(onDisk == bytes(c.files[i])) << "file " << i << " differs from what was sent";
    }
    // The counts catch a connection that was logged twice or not at all, which the file lines
    // alone would not show.
    EXPECT_EQ(linesStarting(lines, "open ").size(), c.connections.size());
    EXPECT_EQ(linesStarting(lines, "close ").size(), c.connections.size());
}

// Bytes between a trailer and the next image, or the end of the connection, are logged as subcmd
// of the file before them. In the third case 1B450D therefore belongs to file 0, file 1 is
// followed directly by an image and keeps the dash, and 7F after the last trailer goes to file 2.
// The last two cases end in an error, but what arrived of the file is still saved and logged: 6000
// of 10000 bytes with the trailer "none".
INSTANTIATE_TEST_SUITE_P(
    Streams, PrnsimStream,
    ::testing::Values(
        StreamCase { "PackageOverTwoConnections",
                     { cat({ kImageA, kNext, hexBytes("1B45") }), cat({ kImageB, kLast }) },
                     { kImageA, kImageB },
                     { fileLine(0, kImageA, "AA5555AA", "1B45"), fileLine(1, kImageB, "00000000") },
                     "update done state=0 version=01.02.04" },
        StreamCase { "FileWithoutHeader",
                     { cat({ kPlain, kLast }) },
                     { kPlain },
                     { fileLine(0, kPlain, "00000000") },
                     "update done" },
        StreamCase {
            "ImagesAndSubcommandsOverOneConnection",
            { cat({ kImageA, kNext, hexBytes("1B 45 0D"), kImageC, kNext, kImageB, kLast, hexBytes("7F") }) },
            { kImageA, kImageC, kImageB },
            { fileLine(0, kImageA, "AA5555AA", "1B450D"), fileLine(1, kImageC, "AA5555AA"),
              fileLine(2, kImageB, "00000000", "7F") },
            "update done" },
        StreamCase { "Cancelled",
                     { cat({ kImageA, kNext }), cat({ kImageB, kCancel }) },
                     { kImageA, kImageB },
                     { fileLine(0, kImageA, "AA5555AA"), fileLine(1, kImageB, "FFFFFFFF") },
                     "package cancelled after file 1" },
        StreamCase { "GarbageTrailer",
                     { cat({ kImageA, hexBytes("12345678") }) },
                     { kImageA },
                     { fileLine(0, kImageA, "12345678") },
                     "error file 0: unknown trailer 12345678" },
        StreamCase { "ConnectionEndsInsideTheImage",
                     { Bytes(kImageA.begin(), kImageA.begin() + 6000) },
                     { Bytes(kImageA.begin(), kImageA.begin() + 6000) },
                     { fileLine(0, Bytes(kImageA.begin(), kImageA.begin() + 6000), "none") },
                     "error file 0: stream ended after 6000 of 10000 bytes" }),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PrnsimRawPort, UpdateGoesThroughStateUpdatingAndBack)
{
    // The ready state 4 differs from the state 0 that other tests end in, and both error values
    // start nonzero. The zeros checked after the update thus show that the printer cleared them.
    Prnsim sim({ "--snmp-port", "0", "--raw-port", "0", "--update-time", "3000", "--ready-state", "4",
                 "--error-class", "2", "--error-code", "5" });
    const int snmp = sim.snmpPort();
    const Bytes file = image(size_t { 4096 } * 3, 21);
    ASSERT_TRUE(sendStream("127.0.0.1", sim.rawPort(), cat({ file, kLast })));

    std::optional<Bytes> status;
    // The lambda stores each reading in status, so after the wait it holds the one that matched.
    // Byte 9 can be indexed because readStatus returns a full record or nothing.
    ASSERT_TRUE(
        waitUntil([&] { return (status = readStatus("127.0.0.1", snmp)) && (*status)[9] == 199; }, 5s))
        << "the printer never reported state 199";
    // During the update the agent still answers and reports the old version; the new one appears
    // when the printer is back.
    EXPECT_EQ(readText("127.0.0.1", snmp, kFirmware), "01.02.03");
    EXPECT_FALSE(sendStream("127.0.0.1", sim.rawPort(), kLast)) << "the raw port must refuse while updating";

    ASSERT_TRUE(waitUntil([&] { return (status = readStatus("127.0.0.1", snmp)) && (*status)[9] == 4; }, 10s))
        << "the printer did not come back";
    EXPECT_EQ((*status)[74], 0);
    EXPECT_EQ((*status)[75], 0);
    EXPECT_EQ(readText("127.0.0.1", snmp, kFirmware), "01.02.04");
    // Empty data makes sendStream connect and close without sending a byte, so this probes the
    // port without starting another file.
    EXPECT_TRUE(sendStream("127.0.0.1", sim.rawPort(), {})) << "the raw port listens again";

    // The digest in the log is what sha256sum computes for the file on disk.
    const fs::path onDisk = sim.outDir() / "printer" / "files" / "0.bin";
    // fileLine takes its digest from prnsim's own code, so this is the check against an
    // independent program. sha256sum prints 64 hex digits followed by the file name, and the first
    // 64 characters are compared.
    const auto sum = testsupport::runProgram({ "/usr/bin/sha256sum", onDisk.string() }, 10s);
    ASSERT_EQ(sum.status, 0);
    const auto line = sim.waitForLog("file 0 ");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("sha256=" + sum.out.substr(0, 64)), std::string::npos) << *line << " / " << sum.out;
}

// At a reading rate the printer takes the stream that long, and every byte
// arrives as sent: timed from the first byte to the printer's close, which
// comes only once everything was read.
TEST(PrnsimRawPort, RateLimitsHowFastTheStreamIsRead)
{
    // The stream is the image plus a four-byte trailer, 300004 bytes, which at 100000 bytes per
    // second takes about 3 s.
    Prnsim sim({ "--snmp-port", "0", "--raw-port", "0", "--update-time", "100", "--rate", "100000" });
    const Bytes file = image(300'000, 31);
    const Bytes stream = cat({ file, kLast });
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    ASSERT_EQ(getaddrinfo("127.0.0.1", std::to_string(sim.rawPort()).c_str(), &hints, &ai), 0);
    // The socket is handled here because sendStream closes it as soon as the data is handed over,
    // and then the moment of the printer's close could not be seen.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, ai->ai_addr, ai->ai_addrlen), 0);
    freeaddrinfo(ai);
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    while (sent < stream.size()) {
        const ssize_t n = send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        sent += static_cast<size_t>(n);
    }
    // Ends the sending side and keeps the receiving side, so the printer sees the end of the
    // stream and this end can still wait for its close.
    shutdown(fd, SHUT_WR);
    pollfd p { fd, POLLIN, 0 };
    std::array<char, 16> sink {};
    ASSERT_EQ(poll(&p, 1, 10'000), 1) << "the printer never closed";
    // A result of 0 is the orderly end of the stream. A reset would give -1 and mean that the
    // printer closed with data unread.
    EXPECT_EQ(recv(fd, sink.data(), sink.size(), 0), 0) << "an orderly close";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    // The lower limit is 80 percent of the expected 3 s, the upper one twice that time, which
    // leaves room for a slow machine. Reading without a limit would take a small fraction of a
    // second on loopback.
    EXPECT_GT(seconds, 2.4) << "300 KB at 100 KB/s take 3 s";
    EXPECT_LT(seconds, 6.0) << "300 KB at 100 KB/s take 3 s";
    ASSERT_TRUE(sim.waitForLog("update done"));
    EXPECT_EQ(linesStarting(sim.logLines(), "file "),
              (std::vector<std::string> { fileLine(0, file, "00000000") }));
    EXPECT_TRUE(readFile(sim.outDir() / "printer" / "files" / "0.bin") == bytes(file));
}

// A printer whose update did not take comes back with its old version; one
// that hangs in its restart answers nothing from the end of the update time on.
TEST(PrnsimRawFault, UpdateThatDoesNotTakeOrNeverEnds)
{
    // Each fault gets a process of its own, which ends with the loop body. The destructor
    // therefore also checks that a printer hanging in its update still exits with 0 on SIGTERM.
    for (const char* fault : { "old-version", "no-return" }) {
        SCOPED_TRACE(fault);
        const bool comesBack = std::string(fault) == "old-version";
        Prnsim sim({ "--snmp-port", "0", "--raw-port", "0", "--update-time", "1500", "--fault", fault });
        const int snmp = sim.snmpPort();
        ASSERT_TRUE(sendStream("127.0.0.1", sim.rawPort(), cat({ image(4096, 32), kLast })));
        std::optional<Bytes> status;
        // State 199 has to be seen first. Before the update starts the state is 0 as well, and the
        // wait for 0 below would succeed at once.
        ASSERT_TRUE(
            waitUntil([&] { return (status = readStatus("127.0.0.1", snmp)) && (*status)[9] == 199; }, 5s))
            << "the printer never reported state 199";
        if (comesBack) {
            ASSERT_TRUE(
                waitUntil([&] { return (status = readStatus("127.0.0.1", snmp)) && (*status)[9] == 0; }, 10s))
                << "the printer did not come back";
            EXPECT_EQ(readText("127.0.0.1", snmp, kFirmware), "01.02.03");
            // The whole line is compared: the update is reported as done, but with the version the
            // printer had before.
            EXPECT_EQ(sim.waitForLog("update done"), "update done state=0 version=01.02.03");
            EXPECT_TRUE(sendStream("127.0.0.1", sim.rawPort(), {})) << "the raw port listens again";
        } else {
            // The log line marks the end of the update time. Before it the agent still answers, so
            // the two checks below would come too early.
            EXPECT_EQ(sim.waitForLog("update hung"), "update hung state=199 version=01.02.03");
            EXPECT_FALSE(snmpGet("127.0.0.1", snmp, { kSysName })) << "a hung printer answers nothing";
            EXPECT_FALSE(sendStream("127.0.0.1", sim.rawPort(), kLast)) << "nor takes connections";
        }
    }
}

// ------------------------------------------------------------ faults

struct SnmpFaultCase
{
    const char* name;
    // Each entry becomes one --fault option, and an entry may join several faults with commas, as
    // "delay=100,twice" does.
    std::vector<std::string> fault;
    // Gets what arrived within the full second, including an empty list, and does the checks for
    // its case.
    std::function<void(const std::vector<Bytes>& replies)> check;
};

void PrintTo(const SnmpFaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class PrnsimSnmpFault : public ::testing::TestWithParam<SnmpFaultCase>
{
};

TEST_P(PrnsimSnmpFault, RepliesAsTheFaultSays)
{
    const SnmpFaultCase& c = GetParam();
    std::vector<std::string> args { "--snmp-port", "0", "--raw-port", "0" };
    for (const auto& f : c.fault)
        args.insert(args.end(), { "--fault", f });
    Prnsim sim(args);
    // Waits the whole time, so that a second reply is seen too.
    c.check(exchange("127.0.0.1", sim.snmpPort(), request(prnsim::snmp::kGetRequest, "public", { kSysName }),
                     1000ms, true));
}

// Uses EXPECT_EQ because the ASSERT macros return without a value and so cannot be used in a
// function with a result. An empty list gives nullopt, and the callers' ASSERT_TRUE then ends the
// check before a binding is read.
std::optional<prnsim::snmp::Message> only(const std::vector<Bytes>& replies)
{
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? std::nullopt : prnsim::snmp::parseMessage(replies[0]);
}

// The case "none" is the baseline: one well-formed reply with the default name "printer". In
// "nosuchname" status 2 is SNMPv1's noSuchName and index 1 the first binding, whose value stays
// Null as in the request. "oversize" must grow the reply and still leave it parseable. "combined"
// shows that repeated --fault options add up: two replies come from the first option, and their
// broken form comes from the second.
INSTANTIATE_TEST_SUITE_P(
    Faults, PrnsimSnmpFault,
    ::testing::Values(SnmpFaultCase { "none",
                                      {},
                                      [](const auto& r) {
                                          const auto m = only(r);
                                          ASSERT_TRUE(m);
                                          EXPECT_EQ(bytes(m->bindings.at(0).value), "printer");
                                      } },
                      SnmpFaultCase { "silent", { "silent" }, [](const auto& r) { EXPECT_TRUE(r.empty()); } },
                      SnmpFaultCase { "nosuchname",
                                      { "nosuchname" },
                                      [](const auto& r) {
                                          const auto m = only(r);
                                          ASSERT_TRUE(m);
                                          EXPECT_EQ(m->errorStatus, 2);
                                          EXPECT_EQ(m->errorIndex, 1);
                                          EXPECT_EQ(m->bindings.at(0).tag, prnsim::ber::kNull);
                                      } },
                      SnmpFaultCase { "malformed",
                                      { "malformed" },
                                      [](const auto& r) {
                                          ASSERT_EQ(r.size(), 1u);
                                          EXPECT_FALSE(prnsim::snmp::parseMessage(r[0]));
                                      } },
                      SnmpFaultCase { "oversize",
                                      { "oversize" },
                                      [](const auto& r) {
                                          ASSERT_EQ(r.size(), 1u);
                                          EXPECT_GE(r[0].size(), 600u);
                                          const auto m = prnsim::snmp::parseMessage(r[0]);
                                          ASSERT_TRUE(m);
                                          EXPECT_EQ(bytes(m->bindings.at(0).value), "printer");
                                      } },
                      SnmpFaultCase { "twice",
                                      { "twice" },
                                      [](const auto& r) {
                                          ASSERT_EQ(r.size(), 2u);
                                          EXPECT_EQ(r[0], r[1]);
                                      } },
                      SnmpFaultCase { "combined",
                                      { "delay=100,twice", "malformed" },
                                      [](const auto& r) {
                                          ASSERT_EQ(r.size(), 2u);
                                          EXPECT_FALSE(prnsim::snmp::parseMessage(r[0]));
                                      } }),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PrnsimSnmpGarbage, BadDatagramsGetNoReplyAndDoNoHarm)
{
    Prnsim sim({ "--snmp-port", "0", "--raw-port", "0" });
    const Bytes good = request(prnsim::snmp::kGetRequest, "public", { kSysName });
    // The second entry is a good request without its last byte, so the lengths inside it promise
    // more than the datagram holds.
    const Bytes bad[] = {
        {},
        Bytes(good.begin(), good.end() - 1),
        hexBytes("3084FFFFFFF0020100040670756275626C6963A0"),
        hexBytes("3080020100040670756275626C69630000"),
        plainData(70000 - 28 - 8 - 1000, 3), // larger than most receive buffers expect
    };
    for (const Bytes& b : bad)
        EXPECT_TRUE(exchange("127.0.0.1", sim.snmpPort(), b, 200ms).empty()) << b.size() << " bytes";
    // Silence alone could also come from a printer that has crashed or hangs, so a correct request
    // has to be answered afterwards.
    EXPECT_EQ(readText("127.0.0.1", sim.snmpPort(), kSysName), "printer");
    EXPECT_TRUE(sim.process().running());
}

TEST(PrnsimSnmpDelay, ReplyArrivesLate)
{
    Prnsim sim({ "--snmp-port", "0", "--raw-port", "0", "--fault", "delay=500" });
    const auto start = std::chrono::steady_clock::now();
    const auto replies = exchange("127.0.0.1", sim.snmpPort(),
                                  request(prnsim::snmp::kGetRequest, "public", { kSysName }), 5000ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(replies.size(), 1u);
    // exchange returns with the first reply, so the elapsed time is the delay plus the round trip.
    // The lower limit allows 20 ms of timer difference, and the upper one stays under the 5 s
    // wait, so a reply at the very end would be noticed.
    EXPECT_GE(elapsed, 480ms);
    EXPECT_LT(elapsed, 4000ms);
}

TEST(PrnsimRawFault, RefuseKeepsThePortClosedButSnmpAnswers)
{
    Prnsim sim({ "--snmp-port", "0", "--raw-port", "0", "--fault", "refuse" });
    // rawPort() throws when the ready file has no such socket, so prnsim has to list the port
    // there although connections to it fail.
    EXPECT_FALSE(sendStream("127.0.0.1", sim.rawPort(), kLast));
    EXPECT_TRUE(snmpGet("127.0.0.1", sim.snmpPort(), { kSysName }));
}

TEST(PrnsimRawFault, CloseEndsTheConnectionAfterNBytes)
{
    Prnsim sim({ "--snmp-port", "0", "--raw-port", "0", "--fault", "close=1000" });
    // Small enough to fit the socket buffers, so the send itself succeeds.
    sendStream("127.0.0.1", sim.rawPort(), cat({ kImageA, kLast }));
    const auto close = sim.waitForLog("close 0 ");
    ASSERT_TRUE(close);
    // Reading stops at exactly 1000 bytes. The image header promises 10000, so the part received
    // is logged as a file that has no trailer.
    EXPECT_EQ(*close, "close 0 bytes=1000 fault=close");
    EXPECT_EQ(
        linesStarting(sim.logLines(), "file "),
        (std::vector<std::string> { fileLine(0, Bytes(kImageA.begin(), kImageA.begin() + 1000), "none") }));
}

TEST(PrnsimRawFault, StallStopsReadingButKeepsTheConnection)
{
    Prnsim sim({ "--snmp-port", "0", "--raw-port", "0", "--fault", "stall=3000" });
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    ASSERT_EQ(getaddrinfo("127.0.0.1", std::to_string(sim.rawPort()).c_str(), &hints, &ai), 0);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, ai->ai_addr, ai->ai_addrlen), 0);
    freeaddrinfo(ai);
    // A blocking send would wait without end once the buffers are full, and the loop below could
    // not check its time limits.
    fcntl(fd, F_SETFL, O_NONBLOCK);

    // Far more than the socket buffers hold: the sender must get stuck.
    const Bytes big = plainData(32 << 20, 5);
    size_t sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    const auto end = lastProgress + 10s;
    // Ends in one of three ways: all was sent, 10 s are over, or nothing could be sent for 500 ms.
    // The last is the expected one, since a stalled printer stops emptying its buffer.
    while (std::chrono::steady_clock::now() < end && sent < big.size()
           && std::chrono::steady_clock::now() - lastProgress < 500ms) {
        const ssize_t n = send(fd, big.data() + sent, big.size() - sent, MSG_NOSIGNAL);
        // Full buffers make send return -1 on the non-blocking socket. That counts as no progress,
        // and the short sleep keeps the loop from using a whole processor.
        if (n > 0) {
            sent += static_cast<size_t>(n);
            lastProgress = std::chrono::steady_clock::now();
        } else {
            usleep(10'000);
        }
    }
    EXPECT_LT(sent, big.size()) << "the printer kept reading";
    EXPECT_EQ(sim.waitForLog("stall 0 "), "stall 0 bytes=3000");
    // POLLRDHUP reports that the other side has closed, and poll adds errors and hang-ups without
    // being asked. A result of 0 after 300 ms means that none of them happened.
    pollfd p { fd, POLLRDHUP, 0 };
    EXPECT_EQ(poll(&p, 1, 300), 0) << "the printer closed a stalled connection";
    close(fd);
    // A stuck connection must not block the rest of the printer, so the agent is asked after the
    // stall.
    EXPECT_TRUE(snmpGet("127.0.0.1", sim.snmpPort(), { kSysName })) << "the agent still answers";
}

// A sender that half-closes after its last byte waits for the printer's side
// to close: an orderly close once everything was read, a reset from a
// printer that stopped reading.
TEST(PrnsimRawPort, HalfCloseIsAnsweredWithCloseOrReset)
{
    struct Case
    {
        std::vector<std::string> faults;
        int expectedErrno; // 0: orderly end of stream
        std::string closeLine;
    };
    const Bytes stream = cat({ kImageA, kLast });
    // The stream has 10000 bytes of image and 4 of trailer. The stalled printer takes 3000 and
    // leaves 7004 unread, and Linux answers the close of a TCP socket that has unread data with a
    // reset. The sender sees this as ECONNRESET.
    const Case cases[] = {
        { {}, 0, "close 0 bytes=" + std::to_string(stream.size()) },
        { { "--fault", "stall=3000" }, ECONNRESET, "close 0 bytes=3000 stalled" },
    };
    for (const Case& c : cases) {
        std::vector<std::string> args { "--snmp-port", "0", "--raw-port", "0", "--update-time", "100" };
        args.insert(args.end(), c.faults.begin(), c.faults.end());
        Prnsim sim(args);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(sim.rawPort()));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // Small enough for the socket buffers, so every send succeeds at once.
        ASSERT_EQ(send(fd, stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));
        // The end of the stream must come after the printer has stopped reading; otherwise it
        // might arrive while the printer is still taking data.
        if (!c.faults.empty()) {
            ASSERT_TRUE(sim.waitForLog("stall 0 "));
        }
        ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
        pollfd p { fd, POLLIN, 0 };
        // A reset wakes poll as well, since error conditions are reported even if they are not
        // among the requested events. The recv below tells the two endings apart.
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "the printer kept its side open";
        std::array<uint8_t, 16> buf {};
        // Cleared so that the value checked below cannot be left over from an earlier call.
        errno = 0;
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        close(fd);
        if (c.expectedErrno == 0) {
            EXPECT_EQ(n, 0);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, c.expectedErrno) << std::strerror(errno);
        }
        EXPECT_EQ(sim.waitForLog("close 0 "), c.closeLine);
    }
}

TEST(PrnsimRawFault, DownloadErrorAfterTheKthFile)
{
    // The fault counts files from 1, the log from 0: dlerror=2 strikes after the second file,
    // which the log calls file 1.
    Prnsim sim({ "--snmp-port", "0", "--raw-port", "0", "--fault", "dlerror=2", "--dlerror-code", "31",
                 "--update-time", "100" });
    const int snmp = sim.snmpPort();
    // Three files of one package, each on its own connection, so that the status can be read
    // between them.
    const Bytes parts[] = { cat({ kImageC, kNext }), cat({ kImageC, kNext }), cat({ kImageC, kLast }) };
    // The error appears with the second file and is still there after the third. It does not go
    // away because more data arrives.
    const int expectedClass[] = { 0, 1, 1 };
    const int expectedCode[] = { 0, 31, 31 };
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sendStream("127.0.0.1", sim.rawPort(), parts[i]));
        // The status is read once and without polling, so this wait is what makes sure that the
        // printer has dealt with the file.
        ASSERT_TRUE(sim.waitForLog("close " + std::to_string(i)));
        const auto status = readStatus("127.0.0.1", snmp);
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)[74], expectedClass[i]) << "after file " << i + 1;
        EXPECT_EQ((*status)[75], expectedCode[i]) << "after file " << i + 1;
        // The state stays 0 even after the last trailer: a package with a download error is
        // rejected and starts no update, so the version below is the old one too.
        EXPECT_EQ((*status)[9], 0) << "after file " << i + 1;
    }
    EXPECT_TRUE(sim.waitForLog("dlerror file 1 error-class=1 error-code=31"));
    EXPECT_TRUE(sim.waitForLog("package rejected after file 2"));
    EXPECT_EQ(readText("127.0.0.1", snmp, kFirmware), "01.02.03");
}

// ------------------------------------------------------------ several printers

TEST(PrnsimMultiPrinter, PrintersOnSeveralAddressesAnswerIndependently)
{
    // The four printers share one port number and differ by address, so the number has to be known
    // before prnsim starts; port 0 would not guarantee the same one for each.
    const int port = freePort("127.0.0.2");
    ASSERT_GT(port, 0);
    testsupport::TempDir dir;
    const fs::path config = dir / "sim.ini";
    // Writes the whole file anew. Just the state of p4 and the fault of p5 can change between two
    // calls, so a reload has nothing new to bring to p2 and p3.
    auto writeConfig = [&](int p4State, const char* p5Fault) {
        std::string text;
        for (int i = 2; i <= 5; ++i) {
            text += "[printer p" + std::to_string(i) + "]\n";
            text += "bind = 127.0.0." + std::to_string(i) + "\n";
            text += "sysname = printer " + std::to_string(i) + "\n";
            // The state equals the printer's number at first, so a reply that came from the wrong
            // printer shows up in byte 9.
            text += "state = " + std::to_string(i == 4 ? p4State : i) + "\n";
            if (i == 5)
                text += std::string("fault = ") + p5Fault + "\n";
        }
        testsupport::writeFile(config, text);
    };
    writeConfig(4, "none");
    // The long update time keeps p3 in state 199 to the end of the test. The check after the
    // reload depends on it.
    Prnsim sim({ "--config", config.string(), "--snmp-port", std::to_string(port), "--raw-port",
                 std::to_string(port), "--update-time", "60000" });

    for (int i = 2; i <= 5; ++i) {
        const std::string host = "127.0.0." + std::to_string(i);
        EXPECT_EQ(sim.snmpPort("p" + std::to_string(i)), port);
        EXPECT_EQ(readText(host, port, kSysName), "printer " + std::to_string(i));
        const auto status = readStatus(host, port);
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)[9], i);
    }
    // A package to one printer moves only that one.
    ASSERT_TRUE(sendStream("127.0.0.3", port, cat({ kImageC, kLast })));
    // The state is read once below, so the start of the update has to be in the log first.
    ASSERT_TRUE(sim.waitForLog("update start", "p3"));
    EXPECT_EQ((*readStatus("127.0.0.3", port))[9], 199);
    EXPECT_EQ((*readStatus("127.0.0.2", port))[9], 2);
    for (const char* other : { "p2", "p4", "p5" })
        EXPECT_TRUE(linesStarting(sim.logLines(other), "file ").empty()) << other;

    // SIGHUP: the file's changes reach the running printers.
    writeConfig(50, "silent");
    kill(sim.process().pid(), SIGHUP);
    // The signal gives no answer, so the new state is polled for. The status may be missing at
    // first, which counts as not yet.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto s = readStatus("127.0.0.4", port);
            return s && (*s)[9] == 50;
        },
        5s));
    EXPECT_TRUE(sim.waitForLog("reload fault", "p5"));
    // Silence is the expected result, so a short wait is used to save time.
    EXPECT_FALSE(snmpGet("127.0.0.5", port, { kSysName }, "public", 300ms));
    EXPECT_EQ((*readStatus("127.0.0.3", port))[9], 199)
        << "a printer whose values did not change keeps updating";
    EXPECT_EQ((*readStatus("127.0.0.2", port))[9], 2);
}

// ------------------------------------------------------------ start and end

TEST(PrnsimLifecycle, BadStartsExitWithTwo)
{
    // This instance holds its SNMP port for the whole test, so the last case below finds the port
    // in use.
    Prnsim running({ "--snmp-port", "0", "--raw-port", "0" });
    const std::string taken = std::to_string(running.snmpPort());
    const std::string bin = testsupport::binDir() + "/prnsim";
    struct Case
    {
        std::vector<std::string> args;
        std::string message;
    };
    // The cases fail at different stages: reading the options, reading the address, and binding
    // the socket. The address in the third is well formed but from a range reserved for
    // documentation, so no local interface should have it.
    const Case cases[] = {
        { { "--frobnicate", "1" }, "unknown option" },
        { { "--bind", "999.1.1.1", "--snmp-port", "0", "--raw-port", "0" }, "bad bind address" },
        { { "--bind", "192.0.2.1", "--snmp-port", "0", "--raw-port", "0" }, "cannot bind SNMP" },
        { { "--snmp-port", taken, "--raw-port", "0" }, "cannot bind SNMP (udp) 127.0.0.1:" + taken },
    };
    testsupport::TempDir out;
    for (const Case& c : cases) {
        std::vector<std::string> argv { bin, "--out", out.path().string() };
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = testsupport::runProgram(argv, 10s);
        EXPECT_EQ(r.status, 2) << c.args.front();
        // The text is checked along with the exit code because the code is the same for all four
        // cases and does not tell which reason applied.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Help and version are successful runs: their text goes to standard output and the exit code
    // is 0.
    const auto help = testsupport::runProgram({ bin, "--help" }, 10s);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: prnsim"), std::string::npos);
    const auto version = testsupport::runProgram({ bin, "--version" }, 10s);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("prnsim ", 0), 0u) << version.out;
}

TEST(PrnsimLifecycle, TermEndsCleanlyAndClosesOpenConnections)
{
    for (int sig : { SIGTERM, SIGINT }) {
        Prnsim sim({ "--snmp-port", "0", "--raw-port", "0" });
        addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* ai = nullptr;
        ASSERT_EQ(getaddrinfo("127.0.0.1", std::to_string(sim.rawPort()).c_str(), &hints, &ai), 0);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, ai->ai_addr, ai->ai_addrlen), 0);
        freeaddrinfo(ai);
        // 100 bytes are far less than the length in the image header, so the printer is in the
        // middle of a file when the signal comes.
        ASSERT_EQ(send(fd, kImageA.data(), 100, 0), 100);
        ASSERT_TRUE(sim.waitForLog("open 0"));
        // The close line has to say bytes=100, so the signal must wait until these bytes have been
        // read and written. The "open" line alone does not show that.
        ASSERT_TRUE(waitUntil(
            [&] {
                return fs::exists(sim.outDir() / "printer" / "files" / "0.bin")
                    && fs::file_size(sim.outDir() / "printer" / "files" / "0.bin") == 100;
            },
            5s));
        kill(sim.process().pid(), sig);
        // The test collects the exit status itself. The destructor then finds the process ended,
        // sends no signal and checks the status again.
        EXPECT_EQ(sim.process().wait(10s), 0) << "signal " << sig;
        // This end stays open until prnsim has exited, so the close line below is due to the
        // shutdown and not to the sender.
        close(fd);
        const auto lines = sim.logLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "close 0 bytes=100 shutdown");
    }
}

// ------------------------------------------------------------ broadcast

TEST(PrnsimBroadcast, AnswersBroadcastAndMulticastOnItsInterfaceOnly)
{
    PRNFLASH_REQUIRE_ISOLATION();
    // The test needs the interface lab0 and the addresses bound here and in the cases below. The
    // client's socket is bound to its own address in the same network.
    Prnsim sim(
        { "--bind", "10.77.0.2,fd77::2", "--broadcast", "yes", "--snmp-port", "0", "--raw-port", "0" });
    const int port = sim.snmpPort();
    const Bytes req = request(prnsim::snmp::kGetRequest, "public", { kSysName });

    struct Case
    {
        int family;
        const char* local;
        const char* destination;
        // Read in the IPv6 branch alone, so the IPv4 case can leave it null.
        const char* scopeInterface;
        // The reply has to carry the printer's own address. A client that searches for printers
        // learns from it where the printer is.
        const char* expectedSender;
    };
    const Case cases[] = {
        { AF_INET, "10.77.0.1", "255.255.255.255", nullptr, "10.77.0.2" },
        { AF_INET6, "fd77::1", "ff02::1", "lab0", "fd77::2" },
    };
    for (const Case& c : cases) {
        const int fd = socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int on = 1;
        // Linux refuses to send to a broadcast address with EACCES unless this option is set.
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_storage local {};
        sockaddr_storage dest {};
        socklen_t len = 0;
        if (c.family == AF_INET) {
            // The local port is left at 0, so the kernel picks a free one. The replies come back
            // to it.
            auto& l = reinterpret_cast<sockaddr_in&>(local);
            auto& d = reinterpret_cast<sockaddr_in&>(dest);
            l.sin_family = d.sin_family = AF_INET;
            inet_pton(AF_INET, c.local, &l.sin_addr);
            inet_pton(AF_INET, c.destination, &d.sin_addr);
            d.sin_port = htons(static_cast<uint16_t>(port));
            len = sizeof(sockaddr_in);
        } else {
            auto& l = reinterpret_cast<sockaddr_in6&>(local);
            auto& d = reinterpret_cast<sockaddr_in6&>(dest);
            l.sin6_family = d.sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.local, &l.sin6_addr);
            inet_pton(AF_INET6, c.destination, &d.sin6_addr);
            d.sin6_port = htons(static_cast<uint16_t>(port));
            // The same multicast address exists on each interface, so the datagram needs to be
            // told which one to leave by. The index is given both in the address and as the
            // socket's multicast interface.
            d.sin6_scope_id = if_nametoindex(c.scopeInterface);
            const unsigned index = d.sin6_scope_id;
            setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
            len = sizeof(sockaddr_in6);
        }
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), len), 0) << c.local;
        // Sent twice in a row, as discovery does: each one is answered once.
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&dest), len),
                      static_cast<ssize_t>(req.size()))
                << c.destination << ": " << std::strerror(errno);
        }
        std::vector<std::string> senders;
        // Goes on until nothing has come for 700 ms; each reply starts that time again. A surplus
        // reply would therefore be collected too and fail the comparison below.
        while (const auto r = receiveFrom(fd, 700ms)) {
            const auto m = prnsim::snmp::parseMessage(r->data);
            ASSERT_TRUE(m);
            EXPECT_EQ(bytes(m->bindings.at(0).value), "printer");
            senders.push_back(r->sender);
        }
        close(fd);
        // Two requests must bring exactly two replies, both from the printer's address. A lost,
        // doubled or wrongly addressed reply changes the list.
        EXPECT_EQ(senders, (std::vector<std::string> { c.expectedSender, c.expectedSender }))
            << c.destination;
    }
}

// ------------------------------------------------------------ printer MIB

// What a print system's SNMP discovery asks a network printer: the standard
// device objects by snmpget, sent to the subnet's broadcast address.
TEST(PrnsimPrinterMib, StandardObjectsAndDirectedBroadcast)
{
    PRNFLASH_REQUIRE_ISOLATION();
    // Shared by two processes that differ in --directed-broadcast alone, so the different outcome
    // at the end can be put down to that option.
    const std::vector<std::string> common { "--bind",        "10.77.0.2", "--broadcast", "yes",
                                            "--snmp-port",   "0",         "--raw-port",  "0",
                                            "--mfg",         "Acme",      "--model",     "Laser 5",
                                            "--printer-mib", "yes" };
    auto withDirected = common;
    withDirected.insert(withDirected.end(), { "--directed-broadcast", "yes" });
    Prnsim sim(withDirected);
    const std::string target = "10.77.0.2:" + std::to_string(sim.snmpPort());
    // The first two objects are the type and the description of device 1 in the Host Resources
    // MIB. The type must be that MIB's ID for a printer, and the description is maker and model
    // with a blank between. The third returns the same form of device ID text as kDeviceId, here
    // with a status record of zeros in its three settable bytes.
    const auto r = netSnmp("snmpget",
                           { "-v1", "-c", "public", "-On", "-Ov", "-t", "1", "-r", "0", target,
                             "1.3.6.1.2.1.25.3.2.1.2.1", "1.3.6.1.2.1.25.3.2.1.3.1",
                             "1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1" },
                           sim.dir());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "OID: .1.3.6.1.2.1.25.3.1.5\nSTRING: \"Acme Laser 5\"\nSTRING: \"MFG:Acme;MDL:Laser 5;STS:"
                  + expectedSts(0, 0, 0) + ";\"\n");

    // Replies to a get of sysName sent to 10.77.0.255 from 10.77.0.1.
    auto directedReplies = [](int port) {
        // Returns the senders of the replies. A failed bind or send also gives an empty list, so
        // the first call below, which must get a reply, shows that these steps work before the
        // second call expects none.
        const Bytes req = request(prnsim::snmp::kGetRequest, "public", { kSysName });
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in local {};
        sockaddr_in dest {};
        local.sin_family = dest.sin_family = AF_INET;
        inet_pton(AF_INET, "10.77.0.1", &local.sin_addr);
        inet_pton(AF_INET, "10.77.0.255", &dest.sin_addr);
        dest.sin_port = htons(static_cast<uint16_t>(port));
        std::vector<std::string> senders;
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0
            && sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest)
                == static_cast<ssize_t>(req.size())) {
            while (const auto reply = receiveFrom(fd, 700ms))
                senders.push_back(reply->sender);
        }
        close(fd);
        return senders;
    };
    // One request, one reply: the list must hold the printer's address once.
    EXPECT_EQ(directedReplies(sim.snmpPort()), std::vector<std::string> { "10.77.0.2" });
    Prnsim plain(common);
    EXPECT_TRUE(directedReplies(plain.snmpPort()).empty()) << "directed broadcast is off by default";
}

// ------------------------------------------------------------ prnfwgen

TEST(PrnfwgenImages, DeterministicImagesWithHeader)
{
    testsupport::TempDir dir;
    const std::string bin = testsupport::binDir() + "/prnfwgen";
    // Writes an image into the test's folder and returns its content. The first argument is the
    // size and a second one the seed. A failed run is reported here, and the caller's size check
    // then usually fails as well.
    auto generate = [&](const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> argv { bin, (dir / name).string() };
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = testsupport::runProgram(argv, 30s);
        EXPECT_EQ(r.status, 0) << r.err;
        return readFile(dir / name);
    };
    struct Case
    {
        std::vector<std::string> args;
        size_t size;
        bool header;
    };
    // The header takes 16 bytes and is written when at least one payload byte follows it: 16 gives
    // plain data, 17 an image. The seed may be decimal or hexadecimal. The last case is shorter
    // than the one before and uses the same file name, so the old file has to be replaced and not
    // just overwritten at its start.
    const Case cases[] = {
        { { "0" }, 0, false },
        { { "1" }, 1, false },
        { { "16" }, 16, false },
        { { "17" }, 17, true },
        { { "4096", "9" }, 4096, true },
        { { "100000", "0x10" }, 100000, true },
        { { "5000", "--no-header" }, 5000, false },
    };
    for (const Case& c : cases) {
        const std::string data = generate("fw.bin", c.args);
        ASSERT_EQ(data.size(), c.size) << c.args.front();
        const Bytes b(data.begin(), data.end());
        const auto header = prnsim::decodeImageHeader(b);
        // Files too short for a header and plain data must both decode to nothing, so plain data
        // must not look like a header by chance.
        EXPECT_EQ(header.has_value(), c.header) << c.args.front();
        if (header) {
            EXPECT_EQ(header->totalLength, c.size);
            // The checksum covers what follows the 16 header bytes, the same rule that image()
            // keeps for the tests' own data.
            EXPECT_EQ(header->crc, prnsim::crc32(std::span<const uint8_t>(b).subspan(16)));
        }
    }
    // The same size and seed must give the same bytes in two separate runs, and another seed must
    // change them.
    EXPECT_EQ(generate("a.bin", { "3000", "7" }), generate("b.bin", { "3000", "7" }));
    EXPECT_NE(generate("a.bin", { "3000", "7" }), generate("b.bin", { "3000", "8" }));
    // "x" stands in the place of the output file. The runs lack a size, give one that is one more
    // than 32 bits can hold, give a seed that is no number, and give a negative size.
    for (const std::vector<std::string>& bad :
         { std::vector<std::string> { "x" }, { "x", "4294967296" }, { "x", "12", "seed" }, { "x", "-1" } }) {
        std::vector<std::string> argv { bin };
        argv.insert(argv.end(), bad.begin(), bad.end());
        EXPECT_EQ(testsupport::runProgram(argv, 10s).status, 2) << bad.back();
    }
}

} // namespace

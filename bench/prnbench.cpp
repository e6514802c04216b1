// prnbench: performance of libprnnet and prnflash, each measured side by side
// with a plain reference in the same run and reported as a ratio. Runs only
// inside the private network namespace (scripts/bench.sh).
//   prnbench stream [MiB]   NetworkConnectNonBlock + NetworkWrite against a plain write loop
//   prnbench snmp [seconds] SNMPGetOperation round trips: prnsim against net-snmp's snmpd
//   prnbench flash [MiB]    prnflash /n against a plain sender; prnflash's peak memory
//   prnbench usb [MiB]      prnflash /u against a plain libusb bulk-write loop, both to the
//                           simulated USB printer (umockdev); prnflash's peak memory
//   prnbench measure OUT -- PROGRAM [ARGS...]
//                           runs PROGRAM and writes "<seconds> <peak KiB> <exit code>" to OUT
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <prncups/PrivateCups.h>
#include <prnnet/prnnet.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by both stream senders and by sendPlain, so that the compared loops hand over data in
// equal pieces.
constexpr int kBlock = 4096;

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Sorts its own copy. v must not be empty. Seven values give the fourth, three the second; an even
// number gives the upper of the two middle ones.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string binDir()
{
    char buf[4096];
    // readlink adds no end mark, so the string is built from the returned length. /opt/b/prnbench
    // gives /opt/b; if the link cannot be read, the result is empty.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/'));
}

// A child process, killed and reaped when it goes away.
class Child
{
public:
    // argv[0] must be a path, since execv does not search PATH. The child inherits the environment
    // as it is now, so any setenv meant for it has to come first.
    explicit Child(std::vector<std::string> argv, const std::string& logPath = "/dev/null")
    {
        m_pid = fork();
        if (m_pid == 0) {
            // Opened for appending, so several children can share one log without wiping what an
            // earlier one wrote.
            const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails. _exit leaves without running the parent's exit
            // handlers or flushing its copied stdio buffers; the parent sees exit code 127.
            _exit(127);
        }
    }
    ~Child()
    {
        // After wait() the process number is already reaped and may belong to another process, so
        // it must not be signalled again.
        if (m_pid > 0 && !m_done) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // Two copies would both signal and reap the same process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Exit status and peak resident memory (KiB) of the child.
    int wait(long* maxRssKiB = nullptr)
    {
        int status = 0;
        rusage usage {};
        // wait4 reaps the child and gives its resource use in one step; Linux reports the peak in
        // KiB. A child ended by a signal gives -1 here.
        wait4(m_pid, &status, 0, &usage);
        m_done = true;
        if (maxRssKiB)
            *maxRssKiB = usage.ru_maxrss;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    bool m_done = false;
};

// Looks every 20 ms: 5000 ms makes 250 looks, and one more after the last sleep. A time under 20
// ms gives a single look without sleeping.
bool waitForFile(const fs::path& p, int ms)
{
    for (int i = 0; i < ms / 20; ++i) {
        if (fs::exists(p))
            return true;
        usleep(20000);
    }
    return fs::exists(p);
}

// ---- stream ----------------------------------------------------------------

// Accepts one connection and reads until it ends; returns when all is read.
class Receiver
{
public:
    Receiver()
    {
        // The port is left at 0, so the kernel picks a free one and getsockname tells which. The
        // socket listens before the thread starts, so a sender may connect at once, even before
        // accept is reached.
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listen, 1);
        socklen_t len = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            const int c = accept(m_listen, nullptr, nullptr);
            std::vector<char> buf(1 << 16);
            ssize_t n;
            // Ends when the sender closes its side (0) or on an error (-1).
            while ((n = read(c, buf.data(), buf.size())) > 0)
                m_received += static_cast<size_t>(n);
            close(c);
        });
    }
    ~Receiver()
    {
        // Only joins if finish() has not done so. The thread ends only after a sender has
        // connected and closed, so an object nobody connects to would wait here.
        if (m_thread.joinable())
            m_thread.join();
        close(m_listen);
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    int port() const { return m_port; }
    // Call it once, and only after the sender has closed its socket, or the join does not return.
    // The join also makes m_received readable without a lock.
    size_t finish()
    {
        m_thread.join();
        return m_received;
    }

private:
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    // Written by the thread alone and read after it is joined.
    size_t m_received = 0;
};

// Time from before the connect until the receiver has read the last byte, so data still sitting in
// socket buffers is not taken as delivered.
double streamPlain(const std::vector<unsigned char>& data)
{
    Receiver r;
    const auto t0 = Clock::now();
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(r.port()));
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    for (size_t off = 0; off < data.size(); off += kBlock) {
        const size_t n = std::min<size_t>(kBlock, data.size() - off);
        size_t done = 0;
        // send may take only part of a block; the loop offers the rest again. MSG_NOSIGNAL turns a
        // broken connection into an error return instead of a SIGPIPE that would end the
        // benchmark.
        while (done < n) {
            const ssize_t w = send(s, data.data() + off + done, n - done, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
    }
    // The close is what lets the receiver's loop end, so it must come before finish().
    close(s);
    const size_t got = r.finish();
    const auto t1 = Clock::now();
    if (got != data.size())
        std::fprintf(stderr, "plain: received %zu of %zu\n", got, data.size());
    return seconds(t0, t1);
}

// Same measure as streamPlain, from before the connect to the last byte received, with the library
// doing the connecting and writing.
double streamPrnnet(const std::vector<unsigned char>& data)
{
    Receiver r;
    const auto t0 = Clock::now();
    const int s = NetworkConnectNonBlock("127.0.0.1", r.port(), 300000);
    for (size_t off = 0; off < data.size(); off += kBlock) {
        const int n = static_cast<int>(std::min<size_t>(kBlock, data.size() - off));
        // Anything but a full block ends the sending; the shortfall then shows in the received
        // count below.
        if (NetworkWrite(s, data.data() + off, n) != n)
            break;
    }
    NetworkClose(s);
    const size_t got = r.finish();
    const auto t1 = Clock::now();
    if (got != data.size())
        std::fprintf(stderr, "prnnet: received %zu of %zu\n", got, data.size());
    return seconds(t0, t1);
}

// Builds the data once and outside the clock, then lets the two senders take turns, so a slow
// spell of the machine falls on both.
int benchStream(int mib)
{
    std::vector<unsigned char> data(static_cast<size_t>(mib) << 20);
    // Fills with a fixed, varied pattern, the same on each run: the product is shifted and cut to
    // bits 24 to 31, so index 1 gives 158 and index 2 gives 60.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    std::vector<double> plain, prnnet;
    for (int round = 0; round < 7; ++round) {
        plain.push_back(streamPlain(data));
        prnnet.push_back(streamPrnnet(data));
    }
    const double p = median(plain), n = median(prnnet);
    std::printf("stream %d MiB in 4096-byte blocks over loopback (median of 7, alternating)\n", mib);
    std::printf("  plain write loop            %7.3f s  %8.1f MiB/s\n", p, mib / p);
    std::printf("  NetworkConnectNonBlock+Write %6.3f s  %8.1f MiB/s\n", n, mib / n);
    // Both senders move the same bytes, so throughput compares as the inverse of time: 1.0 s plain
    // and 1.25 s for the library give 0.80.
    std::printf("  ratio prnnet/plain throughput: %.2f (target >= 0.90)\n", p / n);
    return 0;
}

// ---- snmp ------------------------------------------------------------------

int ignoreBinding(const unsigned char*, int, unsigned char, const unsigned char*, int)
{
    return 0;
}

// Sends one get after another, each waiting for the last to return. Failed gets add to *failures,
// which is never reset here, and count in the rate as well.
double getsPerSecond(const char* host, double forSeconds, int* failures)
{
    const char* oids[] = { "1.3.6.1.2.1.1.5.0" };
    int count = 0;
    const auto t0 = Clock::now();
    auto now = t0;
    // Bounded in time and count.
    while (seconds(t0, now) < forSeconds && count < 1000000) {
        if (!SNMPGetOperation(host, "public", 1000, 1, oids, ignoreBinding))
            ++*failures;
        ++count;
        now = Clock::now();
    }
    // Divides by the time really spent, as the last get may run past forSeconds: 120 gets in 0.5 s
    // give 240.
    return count / seconds(t0, now);
}

int benchSnmp(double forSeconds)
{
    const fs::path dir = fs::temp_directory_path() / ("prnbench-" + std::to_string(getpid()));
    fs::create_directories(dir / "persist");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before snmpd reads it.
    std::ofstream(dir / "snmpd.conf") << "[snmp] persistentDir " << (dir / "persist").string() << "\n"
                                      << "agentaddress udp:127.0.0.3:161\n"
                                      << "rocommunity public default\n"
                                      << "sysName bench-snmpd\n";
    // Must be set before the fork, so that the agent inherits it.
    setenv("SNMP_PERSISTENT_DIR", (dir / "persist").c_str(), 1);
    int failures = 0;
    double sim = 0, snmpd = 0;
    {
        // Both children live in this inner block, so they are ended and reaped before remove_all
        // deletes the folder they write to.
        Child prnsim({ binDir() + "/prnsim", "--bind", "127.0.0.2", "--raw-port", "0", "--out",
                       (dir / "sim").string(), "--ready-file", (dir / "sim.ready").string() });
        Child agent({ "/usr/sbin/snmpd", "-f", "-C", "-c", (dir / "snmpd.conf").string(), "-Lf",
                      (dir / "snmpd.log").string(), "-m", "", "-p", (dir / "snmpd.pid").string() });
        waitForFile(dir / "sim.ready", 5000);
        waitForFile(dir / "snmpd.pid", 5000);
        // A counter of its own, so that gets lost while the agent starts do not make the benchmark
        // fail.
        int warm = 0;
        for (int i = 0; i < 50 && getsPerSecond("127.0.0.3", 0.01, &warm) == 0; ++i)
            usleep(50000);
        std::vector<double> a, b;
        for (int round = 0; round < 3; ++round) {
            // Each turn lasts a third of the given time, for each of the two agents: 6 s means 2 s
            // a turn and about 12 s in all.
            a.push_back(getsPerSecond("127.0.0.2", forSeconds / 3, &failures));
            b.push_back(getsPerSecond("127.0.0.3", forSeconds / 3, &failures));
        }
        sim = median(a);
        snmpd = median(b);
    }
    fs::remove_all(dir);
    std::printf("SNMPGetOperation round trips on loopback (sysName, median of 3 rounds, alternating)\n");
    std::printf("  against prnsim       %9.0f gets/s\n", sim);
    std::printf("  against net-snmp     %9.0f gets/s\n", snmpd);
    std::printf("  ratio prnsim/snmpd: %.2f   failed gets: %d\n", sim / snmpd, failures);
    return failures == 0 ? 0 : 1;
}

// ---- flash -----------------------------------------------------------------

// What a plain sender does: the same bytes in 4096-byte blocks and a trailer.
double sendPlain(const char* host, const fs::path& file)
{
    // The connect is inside the time, as it is in the whole run of prnflash that this is compared
    // with.
    const auto t0 = Clock::now();
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host, &a.sin_addr);
    a.sin_port = htons(9100);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        close(s);
        return -1;
    }
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char block[kBlock];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0)
        if (send(s, block, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
            break;
    close(fd);
    const unsigned char trailer[4] = { 0, 0, 0, 0 };
    send(s, trailer, sizeof trailer, MSG_NOSIGNAL);
    // Closes only the sending side. The printer then sees the end of the data, while the read loop
    // below can still wait for it to close, so the time includes its taking in the stream.
    shutdown(s, SHUT_WR);
    char sink;
    while (read(s, &sink, 1) > 0) { }
    close(s);
    return seconds(t0, Clock::now());
}

int benchFlash(int mib)
{
    // Two packages of the same file: one without a digest, one with its
    // SHA256 key (prncfg writes it), so the cost of the check shows apart.
    // prnflash sends either from its sealed copy of the file.
    const fs::path dir = fs::temp_directory_path() / ("prnbench-" + std::to_string(getpid()));
    const fs::path plainPkg = dir / "package";
    const fs::path digestPkg = dir / "package-sha256";
    for (const fs::path& pkg : { plainPkg, digestPkg }) {
        fs::create_directories(pkg);
        fs::copy_file(binDir() + "/prnflash", pkg / "prnflash");
        fs::copy_file(binDir() + "/libprnnet.so", pkg / "libprnnet.so");
        std::ofstream(pkg / "prnflash.cfg") << "[General]\nEncoding=0\nFwCount=1\n[Granted]\nS00*=1\n"
                                            << "[Fw0]\nFileName=fw.bin\n";
    }
    // The size is passed in bytes, 256 MiB being 268435456. The cast comes before the shift
    // because 2048 MiB would already overflow an int.
    Child gen({ binDir() + "/prnfwgen", (plainPkg / "fw.bin").string(),
                std::to_string(static_cast<long>(mib) << 20), "7" });
    // The file must be complete before it is linked into the second package and read for its
    // digest.
    gen.wait();
    // A second name for the same data, so both packages send identical bytes and no second copy
    // takes up disk space.
    fs::create_hard_link(plainPkg / "fw.bin", digestPkg / "fw.bin");
    const std::string cfg = (digestPkg / "prnflash.cfg").string();
    Child keys({ binDir() + "/prncfg", "sha256", cfg, cfg });
    // Without the key the third sender would only repeat the second, so the benchmark stops here.
    if (keys.wait() != 0) {
        std::fprintf(stderr, "prncfg sha256 failed\n");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

    std::vector<double> plain, flash, checked;
    long rss = 0;
    int failures = 0;
    for (int round = 0; round < 3; ++round) {
        // A fresh printer each time, so every sender meets the same receiver state.
        for (int which = 0; which < 3; ++which) {
            // Round and sender are part of the name (sim00 to sim22), so the ready file of an
            // earlier printer cannot be taken for that of a new one.
            const fs::path out = dir / ("sim" + std::to_string(round) + std::to_string(which));
            Child prnsim({ binDir() + "/prnsim", "--bind", "127.0.0.4", "--out", out.string(),
                           "--update-time", "100", "--ready-file", (out.string() + ".ready") });
            waitForFile(out.string() + ".ready", 5000);
            if (which == 0) {
                plain.push_back(sendPlain("127.0.0.4", plainPkg / "fw.bin"));
            } else {
                // Sender 1 uses the package without a key, sender 2 the one with it; sender 0 is
                // the plain one.
                const fs::path& pkg = which == 1 ? plainPkg : digestPkg;
                const auto t0 = Clock::now();
                Child run({ (pkg / "prnflash").string(), "/n", "127.0.0.4" });
                long r = 0;
                const int code = run.wait(&r);
                (which == 1 ? flash : checked).push_back(seconds(t0, Clock::now()));
                // The highest peak over all prnflash runs, with and without the key.
                rss = std::max(rss, r);
                // The time of a failed run stays in the list, but the count makes the benchmark
                // return 1 after printing.
                if (code != 0) {
                    std::fprintf(stderr, "prnflash exit code %d\n", code);
                    ++failures;
                }
            }
            fs::remove_all(out);
        }
    }
    fs::remove_all(dir);
    // prnflash also reads the printer's status first and pauses 300 ms after
    // each file (the printer's time to take the file); both are fixed costs.
    // Its whole run includes reading the package into its copy (and hashing it).
    const double p = median(plain), f = median(flash), c = median(checked);
    std::printf("prnflash /n with a %d MiB package to prnsim on loopback (median of 3, alternating)\n", mib);
    std::printf("  plain sender (4096-byte blocks from the file)   %7.3f s\n", p);
    std::printf("  prnflash /n, no SHA256 key (whole run)          %7.3f s\n", f);
    std::printf("  prnflash /n, SHA256 key checked (whole run)     %7.3f s\n", c);
    // With 1.8 s plain and 2.3 s for prnflash the ratio is 0.78; less the fixed pause it is 1.8 /
    // 2.0 = 0.90.
    std::printf("  ratio plain/prnflash: %.2f without key, %.2f with key (target >= 0.90); "
                "without the fixed 300 ms pause: %.2f, %.2f\n",
                p / f, p / c, p / (f - 0.3), p / (c - 0.3));
    std::printf("  prnflash peak resident memory: %.1f MiB (target <= 32 MiB)\n", rss / 1024.0);
    return failures == 0 ? 0 : 1;
}

// ---- usb -------------------------------------------------------------------

// Runs a program as a child and writes its run time, peak memory and exit code.
int measure(int argc, char** argv)
{
    // argv[2] is the result file, argv[3] the separator and argv[4] the program, so five entries
    // are the least.
    if (argc < 5 || std::string(argv[3]) != "--") {
        std::fprintf(stderr, "usage: prnbench measure OUT -- PROGRAM [ARGS...]\n");
        return 2;
    }
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // argv ends with a null pointer, so its tail from the program's name on is already a valid
        // argument list.
        execv(argv[4], argv + 4);
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    const double s = seconds(t0, Clock::now());
    // A program ended by a signal gives 128 plus its number, so SIGTERM (15) gives 143. The result
    // file can thus tell the signals apart, where Child::wait gives -1 for all of them.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Goes to a file because the caller is several processes up and could not get time and memory
    // from an exit code. underSimulator reads the three values in this order.
    std::ofstream(argv[2]) << s << ' ' << usage.ru_maxrss << ' ' << code << '\n';
    return code;
}

// The defaults stand for a run that left no result: reading from a missing file changes nothing,
// so code stays -1 and benchUsb counts the round as failed.
struct Measured
{
    double seconds = -1;
    long rssKiB = 0;
    int code = -1;
};

// PROGRAM under the simulated printer (a fresh one each time), measured.
Measured underSimulator(const fs::path& dir, const std::string& serial,
                        const std::vector<std::string>& program)
{
    const fs::path out = dir / "sim-out";
    const fs::path result = dir / "measured";
    fs::remove_all(out);
    // Otherwise a run that breaks off before writing would be credited with the figures of the one
    // before.
    fs::remove(result);
    // The wrapper starts the simulator, that starts this program again as "measure", and that
    // starts the program under test. Measuring at the innermost level keeps the wrapper and the
    // simulator out of the time and the memory.
    std::vector<std::string> argv { "/usr/bin/umockdev-wrapper",
                                    binDir() + "/prnusbsim",
                                    "--out",
                                    out.string(),
                                    "--serial",
                                    serial,
                                    "--",
                                    binDir() + "/prnbench",
                                    "measure",
                                    result.string(),
                                    "--" };
    argv.insert(argv.end(), program.begin(), program.end());
    Child sim(argv, (dir / "log").string());
    // The exit code is not used here; the program's own comes from the result file.
    sim.wait();
    Measured m;
    std::ifstream(result) >> m.seconds >> m.rssKiB >> m.code;
    return m;
}

int benchUsb(int mib)
{
    if (!fs::exists("/usr/bin/umockdev-wrapper")) {
        std::fprintf(stderr, "prnbench usb needs umockdev-wrapper (Debian umockdev)\n");
        return 2;
    }
    const fs::path dir = fs::temp_directory_path() / ("prnbench-usb-" + std::to_string(getpid()));
    const fs::path pkg = dir / "package";
    fs::create_directories(pkg);
    for (const char* f : { "prnflash", "libprnnet.so", "libprndev.so", "libprnusb.so" })
        fs::copy_file(binDir() + "/" + f, pkg / f);
    std::ofstream(pkg / "prnflash.cfg") << "[General]\nEncoding=0\nFwCount=1\n[Granted]\nS00*=1\n"
                                        << "[Fw0]\nFileName=fw.bin\n";
    Child gen({ binDir() + "/prnfwgen", (pkg / "fw.bin").string(),
                std::to_string(static_cast<long>(mib) << 20), "7" });
    gen.wait();
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

    // The simulated printer and the queue's address must carry the same serial, so one string
    // feeds both.
    const std::string serial = "BENCH0001";
    // Lives until the function returns, so the queue is there for all rounds.
    prncups::PrivateCups cups(dir.string());
    cups.addQueue("bench-usb", "usb://Quillar/K480nf%20Color%20MFP?serial=" + serial,
                  "Quillar K480nf Color MFP");
    // Points the CUPS library in the children at this private server; set before the rounds, as
    // they inherit it.
    setenv("CUPS_SERVER", cups.server().c_str(), 1);

    std::vector<double> plain, flash;
    long rss = 0;
    int failures = 0;
    for (int round = 0; round < 3; ++round) {
        const Measured p = underSimulator(
            dir, serial, { binDir() + "/prnusbloop", "1209", "0001", (pkg / "fw.bin").string() });
        const Measured f = underSimulator(dir, serial, { (pkg / "prnflash").string(), "/u", "bench-usb" });
        // If either run fails, neither time is kept, so both lists hold the same rounds. The
        // others go on, but the benchmark returns 1.
        if (p.code != 0 || f.code != 0) {
            std::fprintf(stderr, "round %d: prnusbloop exit %d, prnflash exit %d\n", round, p.code, f.code);
            ++failures;
            continue;
        }
        plain.push_back(p.seconds);
        flash.push_back(f.seconds);
        rss = std::max(rss, f.rssKiB);
    }
    // Only the printer's output goes at this point; the log stays for the message below, and the
    // whole folder is deleted once at least one round has counted.
    fs::remove_all(dir / "sim-out");
    if (plain.empty()) {
        std::fprintf(stderr, "no round completed; see %s/log\n", dir.c_str());
        return 1;
    }
    fs::remove_all(dir);
    // median needs at least one value, which the check above ensures for both lists, as they grow
    // together.
    const double p = median(plain), f = median(flash);
    std::printf(
        "prnflash /u with a %d MiB package to the simulated USB printer (median of %zu, alternating)\n", mib,
        plain.size());
    std::printf("  plain libusb bulk loop (4096-byte blocks, whole process)  %7.3f s\n", p);
    std::printf("  prnflash /u (whole process)                                %7.3f s\n", f);
    std::printf("  ratio plain/prnflash: %.2f (target >= 0.90); without the fixed 300 ms pause: %.2f\n",
                p / f, p / (f - 0.3));
    std::printf("  prnflash peak resident memory: %.1f MiB (target < 32 MiB)\n", rss / 1024.0);
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Handled before the namespace check, as it only runs and times another program.
    if (argc > 1 && std::string(argv[1]) == "measure")
        return measure(argc, argv);
    // Only the presence of the variable is tested, not its value. The benchmarks use fixed
    // loopback addresses and ports, which could clash with services outside the namespace.
    if (!getenv("PRNFLASH_ISOLATED")) {
        std::fprintf(stderr, "prnbench runs inside the private network namespace: use scripts/bench.sh\n");
        return 2;
    }
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "stream")
        return benchStream(argc > 2 ? std::atoi(argv[2]) : 64);
    if (what == "snmp")
        return benchSnmp(argc > 2 ? std::atof(argv[2]) : 6.0);
    if (what == "flash")
        return benchFlash(argc > 2 ? std::atoi(argv[2]) : 256);
    if (what == "usb")
        return benchUsb(argc > 2 ? std::atoi(argv[2]) : 32);
    std::fprintf(stderr, "usage: prnbench stream [MiB] | snmp [seconds] | flash [MiB] | usb [MiB]\n");
    return 2;
}

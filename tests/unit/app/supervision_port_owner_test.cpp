#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "app/port_owner.hpp"
#include "base/unique_fd.hpp"

namespace rururav::app {
namespace {

// The bytes are stored in the order the address is written, first number first.
IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress address;
    address.bytes = {a, b, c, d};
    return address;
}

// Only the family is set; the bytes stay zero, which is the wildcard "[::]".
IpAddress v6_any() {
    IpAddress address;
    address.v6 = true;
    return address;
}

const IpAddress kLo4 = IpAddress::v4_loopback();
const IpAddress kLo6 = IpAddress::v6_loopback();
const IpAddress kAny4 = v4(0, 0, 0, 0);
const IpAddress kAny6 = v6_any();

// Lines as the kernel writes them (taken from /proc/net/tcp and tcp6 with the sockets named).
TEST(SupervisionPortOwner, ParsesListeningSocketsFromRealLines) {
    // In an IPv4 line the address is one 32-bit word in hex, written by a little-endian machine
    // with its bytes reversed: 0100007F reads backwards as 7F 00 00 01, or 127.0.0.1. The port is
    // plain hex, so 2694 is 9876. State 0A means listening, 01 established and 06 time-wait. In
    // the second case 1001 is the uid and 117380 the inode.
    struct Case {
        const char* what;
        // The table form the line is read in. IPv6 addresses are four such words, each reversed by
        // itself, so [::1] ends in 01000000. A mapped address has FFFF0000 as its third word and
        // must come out as plain IPv4, equal to kLo4.
        bool v6;
        std::string line;
        // Empty for a heading, for a socket in another state, and for a line that does not fit the
        // form.
        std::optional<TcpListener> expected;
    };
    const Case cases[] = {
        {"heading", false,
         "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode",
         std::nullopt},
        {"127.0.0.1:9876 listening", false,
         "   1: 0100007F:2694 00000000:0000 0A 00000000:00000001 00:00000000 00000000  1001   "
         "     0 117380 2 000000007e9c2b26 100 0 0 10 0",
         TcpListener{kLo4, 9876, 1001, 117380}},
        {"0.0.0.0:9879 listening", false,
         "   0: 00000000:2697 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0    "
         "    0 117384 1 00000000f9916e5c 100 0 0 10 0",
         TcpListener{kAny4, 9879, 0, 117384}},
        {"established", false,
         "   3: 0100007F:B5C4 0100007F:2694 01 00000000:00000000 00:00000000 00000000     0    "
         "    0 117387 2 000000004791f448 20 0 0 10 -1",
         std::nullopt},
        {"time-wait", false,
         "   2: 0100007F:2694 0100007F:B5C4 06 00000000:00000000 03:00001770 00000000     0    "
         "    0 0 3 0000000000000000",
         std::nullopt},
        {"[::1]:9876 listening", true,
         "   1: 00000000000000000000000001000000:2694 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000 54321        0 117381 1 00000000fad91c0d 100 0 "
         "0 10 0",
         TcpListener{kLo6, 9876, 54321, 117381}},
        {"[::]:9877 listening", true,
         "   0: 00000000000000000000000000000000:2695 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000     0        0 117382 1 000000000340ac06 100 0 "
         "0 10 0",
         TcpListener{kAny6, 9877, 0, 117382}},
        {"[::ffff:127.0.0.1]:9878 listening, kept as 127.0.0.1", true,
         "   2: 0000000000000000FFFF00000100007F:2696 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000     0        0 117383 1 000000005c533652 100 0 "
         "0 10 0",
         TcpListener{kLo4, 9878, 0, 117383}},
        {"IPv4 address in the IPv6 table's form", true,
         "   1: 0100007F:2694 00000000:0000 0A 00000000:00000001 00:00000000 00000000     0    "
         "    0 117380 2 000000007e9c2b26 100 0 0 10 0",
         std::nullopt},
        {"no inode", false, "   1: 0100007F:2694 00000000:0000 0A 00000000:00000001 00:0 0 0",
         std::nullopt},
        {"bad hex", false,
         "   1: 0100007G:2694 00000000:0000 0A 00000000:00000001 00:00000000 00000000     0    "
         "    0 117380 2 000000007e9c2b26 100 0 0 10 0",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_tcp_line(c.line, c.v6), c.expected);
    }
}

TEST(SupervisionPortOwner, TableKeepsOnlyListeners) {
    // A heading, a listener, an established connection and another listener, the last without a
    // newline at its end.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 00000000:2697 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0    "
        "    0 117384 1 00000000f9916e5c 100 0 0 10 0\n"
        "   1: 0100007F:2694 0100007F:B5C4 01 00000000:00000000 00:00000000 00000000     0    "
        "    0 0 1 00000000e9d8d9cf 20 0 0 10 -1\n"
        "   2: 0100007F:2694 00000000:0000 0A 00000000:00000001 00:00000000 00000000  1001   "
        "     0 117380 2 000000007e9c2b26 100 0 0 10 0";
    const auto found = parse_tcp_table(table, false);
    // The last line counts although no newline ends it, and the listeners keep the order of the
    // table.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (TcpListener{kAny4, 9879, 0, 117384}));
    EXPECT_EQ(found[1], (TcpListener{kLo4, 9876, 1001, 117380}));
}

TEST(SupervisionPortOwner, AddressesAreWrittenAsInAUrl) {
    // IPv6 addresses carry brackets so that a port can follow after a colon.
    EXPECT_EQ(kLo4.text(), "127.0.0.1");
    EXPECT_EQ(kLo6.text(), "[::1]");
    EXPECT_EQ(kAny6.text(), "[::]");
}

// Passed to judge_port to describe a foreign holder. It uses only the listener's own data, so the
// expected messages do not depend on running processes.
std::string uid_only(const TcpListener& listener) {
    return "uid " + std::to_string(listener.uid);
}

TEST(SupervisionPortOwner, JudgesWhoHoldsEachAddressLocalhostNames) {
    constexpr std::uint16_t port = 9876;
    // Ownership is decided by inode, not by uid. The listeners named ours have inodes 10 to 12,
    // which are in our_inodes; the others have 20 to 24, which are not.
    const TcpListener ours4{kLo4, port, 0, 10};
    const TcpListener ours6{kLo6, port, 0, 11};
    const TcpListener ours_any6{kAny6, port, 0, 12};
    const TcpListener theirs6{kLo6, port, 54321, 20};
    const TcpListener theirs_any6{kAny6, port, 54321, 21};
    const TcpListener theirs_any4{kAny4, port, 54321, 22};
    const TcpListener theirs_mapped4{kLo4, port, 54321, 23};
    const TcpListener theirs_other_port{kLo6, 9877, 54321, 24};
    const std::set<ino_t> our_inodes{10, 11, 12};
    const std::string held6 = "[::1]:9876 is held by another program (uid 54321), not by the "
                              "bridge server";
    const std::string held4 = "127.0.0.1:9876 is held by another program (uid 54321), not by "
                              "the bridge server";
    struct Case {
        const char* what;
        std::vector<TcpListener> listeners;
        // The address at which our server can be reached. When it holds both, [::1] is expected,
        // the first in the order of localhost_addresses.
        std::optional<IpAddress> ours;
        std::vector<IpAddress> free;
        std::string foreign;
    };
    // One foreign holder on either address is enough to leave ours empty, even if our server holds
    // the other address or shares the same one. A foreign wildcard is reported under the specific
    // address it covers, such as [::1] for [::]. Listeners on another port have no influence.
    const Case cases[] = {
        {"nobody yet", {}, std::nullopt, {kLo6, kLo4}, ""},
        {"ours on 127.0.0.1 only", {ours4}, kLo4, {kLo6}, ""},
        {"ours on both", {ours4, ours6}, kLo6, {}, ""},
        {"ours on the IPv6 wildcard", {ours_any6}, kLo6, {}, ""},
        {"another uid on [::1], ours on 127.0.0.1", {ours4, theirs6}, std::nullopt, {}, held6},
        {"another uid on [::]", {ours4, theirs_any6}, std::nullopt, {}, held6},
        {"another uid on 0.0.0.0, ours on [::1]", {ours6, theirs_any4}, std::nullopt, {}, held4},
        {"another uid on [::ffff:127.0.0.1]", {ours6, theirs_mapped4}, std::nullopt, {}, held4},
        {"another uid beside ours on [::1]", {ours4, ours6, theirs6}, std::nullopt, {}, held6},
        {"another uid on another port", {ours4, theirs_other_port}, kLo4, {kLo6}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto view = judge_port(c.listeners, our_inodes, port, localhost_addresses(),
                                     uid_only);
        EXPECT_EQ(view.ours, c.ours);
        EXPECT_EQ(view.foreign, c.foreign);
        // With a foreign holder, only the empty ours and the message are compared.
        if (c.foreign.empty()) {
            EXPECT_EQ(view.free, c.free);
        }
    }
}

// A port free on both 127.0.0.1 and [::1] (taken from the kernel for 127.0.0.1, checked on ::1).
std::uint16_t free_port_on_both() {
    for (int tries = 0; tries < 50; ++tries) {
        UniqueFd s4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a4{};
        // The port stays 0, so bind lets the kernel choose one, and getsockname then reads it
        // back.
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a4;
        if (::bind(s4.get(), reinterpret_cast<sockaddr*>(&a4), length) != 0) continue;
        (void)::getsockname(s4.get(), reinterpret_cast<sockaddr*>(&a4), &length);
        UniqueFd s6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        // Copied as it is, because both fields hold the port in network byte order; only the
        // returned value is converted.
        a6.sin6_port = a4.sin_port;
        if (::bind(s6.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0)
            return ntohs(a4.sin_port);
    }
    // No port was found in 50 tries. Callers assert that the result is not 0. On success both
    // sockets close on return, which leaves the port for the test to bind.
    return 0;
}

// True if a socket can be bound to [::1] on a port of the kernel's choice, which fails on machines
// without IPv6.
bool ipv6_loopback() {
    UniqueFd s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    return s && ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Returns a listening descriptor that the caller must close, or -1. Address reuse is not
// requested, so an address already bound makes it fail. The first test of the guard reads errno
// straight after such a failure.
int listen_on(bool v6, std::uint16_t port) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int bound = -1;
    if (v6) {
        const int yes = 1;
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (bound != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A child process standing for the server: it leads a process group of its own (as the launcher
// makes it) and starts a grandchild that leaves the group; the grandchild listens on
// 127.0.0.1:port. Constructed once the grandchild listens.
struct ServerStandIn {
    // The child that leads the group, not the grandchild that listens. It is -1 while there is
    // none, and tests assert that it is above 0.
    pid_t pid = -1;

    explicit ServerStandIn(std::uint16_t port) {
        // The grandchild reports through this pipe, so the constructor need not guess how long the
        // start takes.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid = ::fork();
        // Neither process may return from this branch, or it would go on running the tests. Before
        // the second fork the child closes each descriptor from 3 up except the pipe's write end.
        if (pid == 0) {
            // None of the test's own sockets: those stay another program's.
            (void)::close_range(3, static_cast<unsigned>(ready[1]) - 1, 0);
            (void)::close_range(static_cast<unsigned>(ready[1]) + 1, ~0U, 0);
            (void)::setpgid(0, 0);
            if (::fork() == 0) {
                (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
                (void)::setsid();  // out of the group: found by its ancestry
                if (listen_on(false, port) < 0) ::_exit(1);
                (void)!::write(ready[1], "x", 1);
                for (;;) ::pause();
            }
            // The child has to stay alive: it is the parent through which the grandchild can be
            // traced to the pid given to the guard.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1) stop();
        ::close(ready[0]);
    }

    // The grandchild ends with the child (its parent-death signal).
    void stop() {
        // Makes a second call harmless, and also a call after a failed pipe or fork. A kill with
        // pid -1 would signal every process the user may signal.
        if (pid <= 0) return;
        (void)::kill(pid, SIGKILL);
        (void)::waitpid(pid, nullptr, 0);
        // After waitpid the number may be given to another process, so it must not be used again
        // by the destructor.
        pid = -1;
    }

    ~ServerStandIn() { stop(); }
};

TEST(SupervisionPortGuard, OurServersAddressIsProbedAndTheOtherOneReserved) {
    if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    const std::uint16_t port = free_port_on_both();
    ASSERT_NE(port, 0);
    ServerStandIn server(port);
    ASSERT_GT(server.pid, 0);

    // The guard knows only the child's pid, while the socket belongs to a grandchild outside the
    // child's process group.
    PortGuard guard(server.pid, port);
    const auto view = guard.look();
    EXPECT_EQ(view.foreign, "");
    EXPECT_EQ(view.ours, kLo4);
    EXPECT_EQ(view.free, std::vector<IpAddress>{kLo6});

    const auto sealed = guard.seal();
    EXPECT_TRUE(sealed.sealed) << sealed.view.foreign;
    EXPECT_TRUE(sealed.view.free.empty());
    // Nobody else can take [::1] on that port now, nor listen on the IPv6 wildcard.
    EXPECT_LT(listen_on(true, port), 0);
    // Still the errno of the failed listen_on above, so no other call may come between the two
    // checks.
    EXPECT_EQ(errno, EADDRINUSE);
    // Connections to the reserved address are refused at once.
    UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    EXPECT_NE(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A refusal means that nobody listens there. A client trying [::1] first learns this at once
    // and can go on to 127.0.0.1.
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(SupervisionPortGuard, AnotherProgramOnIpv6LoopbackIsNamed) {
    if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    const std::uint16_t port = free_port_on_both();
    ASSERT_NE(port, 0);
    // This test process is not below the server: its socket on [::1] is another program's.
    UniqueFd other(listen_on(true, port));
    ASSERT_TRUE(other);
    // The fork copies this test's descriptors. The socket on [::1] counts as foreign only because
    // the child closes its copy; otherwise the server's own processes would hold it too.
    ServerStandIn server(port);
    ASSERT_GT(server.pid, 0);

    PortGuard guard(server.pid, port);
    const auto view = guard.look();
    EXPECT_FALSE(view.ours);
    const std::string expected_start = "[::1]:" + std::to_string(port) +
                                       " is held by another program (";
    // rfind with position 0 matches only at the start of the text. The uid and pid are then
    // searched for anywhere, so their order is left open.
    EXPECT_EQ(view.foreign.rfind(expected_start, 0), 0u) << view.foreign;
    EXPECT_NE(view.foreign.find("uid " + std::to_string(::getuid())), std::string::npos);
    EXPECT_NE(view.foreign.find("pid " + std::to_string(::getpid())), std::string::npos);
    const auto sealed = guard.seal();
    EXPECT_FALSE(sealed.sealed);
    // seal judges the port as well and gives the same reason as look did.
    EXPECT_EQ(sealed.view.foreign, view.foreign);
}

// A connection on [::1]:port that the listening side closed first stays in TIME_WAIT for a
// minute, as after a server that held both addresses. The address is still reserved.
TEST(SupervisionPortGuard, AConnectionWaitingOutItsCloseDoesNotKeepTheAddressOpen) {
    if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    const std::uint16_t port = free_port_on_both();
    ASSERT_NE(port, 0);
    {
        UniqueFd earlier(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int yes = 1;
        (void)::setsockopt(earlier.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        (void)::setsockopt(earlier.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        ASSERT_EQ(::bind(earlier.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(earlier.get(), 4), 0);
        UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // This succeeds before accept is called, because the kernel completes connections for a
        // listening socket by itself. One thread can therefore play both sides.
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        UniqueFd accepted(::accept4(earlier.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted);
        accepted = UniqueFd();  // the server's side closes first: it waits out the close
        char byte = 0;
        // Reading 0 bytes proves that the server's close has arrived before the client closes at
        // the end of the block. Were the client first, the waiting state would fall on its own
        // port instead of the one under test.
        ASSERT_EQ(::read(client.get(), &byte, 1), 0);
    }
    ServerStandIn server(port);
    ASSERT_GT(server.pid, 0);

    PortGuard guard(server.pid, port);
    const auto sealed = guard.seal();
    EXPECT_TRUE(sealed.sealed) << sealed.blocked;
    // Reserved for good: a socket that asks for address reuse cannot bind or listen there.
    UniqueFd other(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Asking for reuse makes this the harder check: plain sockets are refused more readily than
    // those that set it.
    const int yes = 1;
    (void)::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    (void)::setsockopt(other.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    // The rival may fail at bind or at listen; either one keeps it from serving the address.
    const bool listening = ::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                           ::listen(other.get(), 4) == 0;
    EXPECT_FALSE(listening);
}

TEST(SupervisionPortGuard, AnAddressBoundButNotListeningIsNotSealed) {
    if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    const std::uint16_t port = free_port_on_both();
    ASSERT_NE(port, 0);
    // Bound, not listening: absent from the tables, yet it could start listening at any time.
    UniqueFd other(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ServerStandIn server(port);
    ASSERT_GT(server.pid, 0);

    PortGuard guard(server.pid, port);
    // look judges by listening sockets, so an address that is merely bound still counts as free.
    // Only seal, which tries to take it, finds the obstacle.
    EXPECT_EQ(guard.look().free, std::vector<IpAddress>{kLo6});
    const auto sealed = guard.seal();
    EXPECT_FALSE(sealed.sealed);
    // The reason is given in blocked, since the tables name no foreign listener for this address.
    EXPECT_EQ(sealed.blocked, "[::1]:" + std::to_string(port) +
                                  " is bound by a socket that is not listening, not by the "
                                  "bridge server");
}

}  // namespace
}  // namespace rururav::app

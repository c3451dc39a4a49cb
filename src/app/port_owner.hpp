#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"

namespace rururav::app {

// An IP address: for IPv4 the first four bytes hold it, the rest are zero. An IPv6 address that
// maps an IPv4 one (::ffff:a.b.c.d) is kept as that IPv4 address.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};

    [[nodiscard]] static IpAddress v4_loopback();
    [[nodiscard]] static IpAddress v6_loopback();
    [[nodiscard]] bool is_any() const noexcept;
    // "127.0.0.1" or "[::1]": as it stands before ":port" in a URL.
    [[nodiscard]] std::string text() const;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// One TCP socket in the listening state, as the kernel lists it in /proc/net/tcp or tcp6.
struct TcpListener {
    IpAddress address;
    std::uint16_t port = 0;
    uid_t uid = 0;
    ino_t inode = 0;
    friend bool operator==(const TcpListener&, const TcpListener&) = default;
};

// One line of /proc/net/tcp (v6 false) or /proc/net/tcp6 (v6 true): the socket when it is
// listening; nullopt for a socket in another state, the heading, or a line of another form.
[[nodiscard]] std::optional<TcpListener> parse_tcp_line(std::string_view line, bool v6);

// Every listening socket of a whole /proc/net/tcp or tcp6 text.
[[nodiscard]] std::vector<TcpListener> parse_tcp_table(std::string_view text, bool v6);

// Whether a connection to `target`:port may reach `listener`: a socket bound to that address, or
// to the wildcard of its family; a socket on the IPv6 wildcard may also take IPv4 connections.
[[nodiscard]] bool may_receive(const TcpListener& listener, const IpAddress& target,
                               std::uint16_t port) noexcept;

// The addresses `localhost` names, in the order the web view tries them: [::1], then 127.0.0.1
// (its resolver names both whatever the hosts file says).
[[nodiscard]] std::vector<IpAddress> localhost_addresses();

// Who holds the port on the addresses `localhost` names, judged from the listening sockets and
// the socket inodes of our server's processes.
struct PortView {
    // The first address, in the order of localhost_addresses, that only our server holds.
    std::optional<IpAddress> ours;
    // The addresses nobody listens on.
    std::vector<IpAddress> free;
    // Why the port is not ours alone: "[::1]:9876 is held by another program (user bob, uid
    // 1001, pid 4242), not by the bridge server"; empty when nothing else holds an address.
    std::string foreign;
};

// Judges `listeners` for `port`; the listeners whose inode is in `our_inodes` are our server's.
// describe_holder names the owner of a foreign socket (the text inside the parentheses above).
[[nodiscard]] PortView judge_port(const std::vector<TcpListener>& listeners,
                                  const std::set<ino_t>& our_inodes, std::uint16_t port,
                                  const std::vector<IpAddress>& addresses,
                                  std::string (*describe_holder)(const TcpListener&));

// The socket inodes held open by `root` and the processes below it: its descendants and the
// members of its process group. Processes whose descriptors cannot be read (another user's)
// contribute nothing.
[[nodiscard]] std::set<ino_t> socket_inodes_of_tree(pid_t root);

// Guards the bridge port for the server `server` started: tells whether an address `localhost`
// names is held by anything but that server's processes, and reserves the addresses nobody holds
// (bound, never listening: connections there are refused at once, and no other program can bind
// them) for the life of the process. Any thread, one at a time.
class PortGuard {
public:
    PortGuard(pid_t server, std::uint16_t port) : m_server(server), m_port(port) {}

    // The port as it is now. When /proc/net cannot be read, `foreign` says so: nothing can then
    // be proven ours.
    [[nodiscard]] PortView look() const;

    // Reserves every free address, then looks again. `sealed` is true when every address is
    // either our server's or reserved by this process, and nothing else holds one.
    struct Sealed {
        bool sealed = false;
        PortView view;
        // The address that could not be reserved although nothing listens there ("[::1]:9876 is
        // bound by a socket that is not listening"); empty when every free one was reserved.
        std::string blocked;
    };
    [[nodiscard]] Sealed seal();

    [[nodiscard]] std::uint16_t port() const noexcept { return m_port; }

private:
    pid_t m_server;
    std::uint16_t m_port;
    std::vector<IpAddress> m_reserved;
};

}  // namespace rururav::app

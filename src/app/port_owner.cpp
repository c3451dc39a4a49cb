#include "app/port_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/process_table.hpp"

namespace rururav::app {

namespace {

constexpr std::string_view kListenState = "0A";

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        if (at > start) fields.push_back(line.substr(start, at - start));
    }
    return fields;
}

template <typename T>
std::optional<T> number(std::string_view text, int base) {
    T value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

// "0100007F:2694": the kernel prints each 32-bit word of the address as it lies in memory, read
// as a native integer, so copying the words back in order gives the address's bytes.
std::optional<std::pair<IpAddress, std::uint16_t>> endpoint(std::string_view text, bool v6) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(0, colon);
    const std::size_t words = v6 ? 4 : 1;
    if (hex.size() != words * 8) return std::nullopt;
    IpAddress address;
    address.v6 = v6;
    for (std::size_t i = 0; i < words; ++i) {
        const auto word = number<std::uint32_t>(hex.substr(i * 8, 8), 16);
        if (!word) return std::nullopt;
        std::memcpy(address.bytes.data() + i * 4, &*word, 4);
    }
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (v6 && std::memcmp(address.bytes.data(), kMappedPrefix, 12) == 0) {
        IpAddress v4;
        std::memcpy(v4.bytes.data(), address.bytes.data() + 12, 4);
        address = v4;
    }
    const auto port = number<std::uint16_t>(text.substr(colon + 1), 16);
    if (!port || text.size() - colon - 1 != 4) return std::nullopt;
    return std::pair{address, *port};
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

// Parent and process group of `pid`.
std::optional<std::pair<pid_t, pid_t>> parent_and_group(pid_t pid) {
    const auto fields = process_stat_fields(pid);
    if (fields.size() < 3) return std::nullopt;
    const auto parent = number<pid_t>(fields[1], 10);
    const auto group = number<pid_t>(fields[2], 10);
    if (!parent || !group) return std::nullopt;
    return std::pair{*parent, *group};
}

// Calls fn with each socket inode that `pid` holds open; quietly nothing when its descriptors
// cannot be read.
template <typename Fn>
void for_each_socket(pid_t pid, Fn&& fn) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (!fds) return;
    char target[64];
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string_view link(target, static_cast<std::size_t>(n));
        constexpr std::string_view kPrefix = "socket:[";
        if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
        const auto inode =
            number<ino_t>(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1), 10);
        if (inode) fn(*inode);
    }
    ::closedir(fds);
}

// "user bob, uid 1001, pid 4242": the name when the user database knows it, the process when its
// descriptors can be read.
std::string describe_on_system(const TcpListener& listener) {
    std::string text;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(listener.uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        text = "user " + std::string(found->pw_name) + ", ";
    text += "uid " + std::to_string(listener.uid);
    for (const pid_t pid : all_pids()) {
        bool holds = false;
        for_each_socket(pid, [&](ino_t inode) { holds = holds || inode == listener.inode; });
        if (holds) return text + ", pid " + std::to_string(pid);
    }
    return text;
}

// The reserved sockets, kept open until the process ends.
std::mutex g_reserved_mutex;
std::vector<UniqueFd> g_reserved;

enum class Reserve { Done, Unusable, InUse };

// Binds address:port without listening, so that no other socket can be bound or listen there
// while it stays open. Address reuse is asked for during the bind only: a connection of an
// earlier server there that still waits out its close (TIME_WAIT, a minute) does not then stop
// the bind; cleared right after, it makes every later bind there fail, and a socket bound there
// meanwhile with address reuse can no longer listen.
Reserve reserve(const IpAddress& address, std::uint16_t port) {
    UniqueFd fd(::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno == EAFNOSUPPORT ? Reserve::Unusable : Reserve::InUse;
    int yes = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int bound = -1;
    if (address.v6) {
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_in6 where{};
        where.sin6_family = AF_INET6;
        where.sin6_port = htons(port);
        std::memcpy(&where.sin6_addr, address.bytes.data(), 16);
        bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where);
    } else {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        std::memcpy(&where.sin_addr, address.bytes.data(), 4);
        bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where);
    }
    if (bound != 0) {
        // Without that address on the machine nobody can hold it.
        return errno == EADDRNOTAVAIL ? Reserve::Unusable : Reserve::InUse;
    }
    const int no = 0;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &no, sizeof no) != 0)
        return Reserve::InUse;
    std::lock_guard lock(g_reserved_mutex);
    g_reserved.push_back(std::move(fd));
    return Reserve::Done;
}

}  // namespace

IpAddress IpAddress::v4_loopback() {
    IpAddress address;
    address.bytes[0] = 127;
    address.bytes[3] = 1;
    return address;
}

IpAddress IpAddress::v6_loopback() {
    IpAddress address;
    address.v6 = true;
    address.bytes[15] = 1;
    return address;
}

bool IpAddress::is_any() const noexcept {
    for (const auto byte : bytes)
        if (byte != 0) return false;
    return true;
}

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer)) return "?";
    return v6 ? "[" + std::string(buffer) + "]" : std::string(buffer);
}

std::optional<TcpListener> parse_tcp_line(std::string_view line, bool v6) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    const auto fields = fields_of(line);
    if (fields.size() < 10 || !fields[0].ends_with(':')) return std::nullopt;
    if (fields[3] != kListenState) return std::nullopt;
    const auto local = endpoint(fields[1], v6);
    const auto uid = number<uid_t>(fields[7], 10);
    const auto inode = number<ino_t>(fields[9], 10);
    if (!local || !uid || !inode) return std::nullopt;
    return TcpListener{local->first, local->second, *uid, *inode};
}

std::vector<TcpListener> parse_tcp_table(std::string_view text, bool v6) {
    std::vector<TcpListener> listeners;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        if (auto listener = parse_tcp_line(line, v6)) listeners.push_back(*listener);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return listeners;
}

bool may_receive(const TcpListener& listener, const IpAddress& target,
                 std::uint16_t port) noexcept {
    if (listener.port != port) return false;
    if (listener.address == target) return true;
    if (!listener.address.is_any()) return false;
    // The IPv6 wildcard takes IPv4 connections too unless it is IPv6-only, which the table does
    // not tell: counted as taking them.
    return listener.address.v6 || !target.v6;
}

std::vector<IpAddress> localhost_addresses() {
    return {IpAddress::v6_loopback(), IpAddress::v4_loopback()};
}

PortView judge_port(const std::vector<TcpListener>& listeners, const std::set<ino_t>& our_inodes,
                    std::uint16_t port, const std::vector<IpAddress>& addresses,
                    std::string (*describe_holder)(const TcpListener&)) {
    PortView view;
    for (const auto& address : addresses) {
        bool held_by_us = false;
        const TcpListener* other = nullptr;
        for (const auto& listener : listeners) {
            if (!may_receive(listener, address, port)) continue;
            if (our_inodes.contains(listener.inode))
                held_by_us = true;
            else if (!other)
                other = &listener;
        }
        if (other) {
            if (view.foreign.empty()) {
                view.foreign = address.text() + ":" + std::to_string(port) +
                               " is held by another program (" + describe_holder(*other) +
                               "), not by the bridge server";
            }
        } else if (held_by_us) {
            if (!view.ours) view.ours = address;
        } else {
            view.free.push_back(address);
        }
    }
    if (!view.foreign.empty()) view.ours.reset();
    return view;
}

std::set<ino_t> socket_inodes_of_tree(pid_t root) {
    std::map<pid_t, pid_t> parent_of;
    std::set<pid_t> tree{root};
    for (const pid_t pid : all_pids()) {
        const auto found = parent_and_group(pid);
        if (!found) continue;
        parent_of[pid] = found->first;
        if (found->second == root) tree.insert(pid);
    }
    // The server runs under a keeper of this process, which adopts what the server orphans (a
    // double-forked daemon): what is below the keeper is the server's too.
    pid_t keeper = -1;
    if (const auto up = parent_of.find(root); up != parent_of.end()) {
        const auto above = parent_of.find(up->second);
        if (above != parent_of.end() && above->second == ::getpid()) keeper = up->second;
    }
    for (const auto& [pid, parent] : parent_of) {
        // Up the ancestry; a chain longer than the table would be a loop.
        pid_t at = parent;
        for (std::size_t steps = 0; at > 1 && steps <= parent_of.size(); ++steps) {
            if (at == root || at == keeper) {
                tree.insert(pid);
                break;
            }
            const auto up = parent_of.find(at);
            if (up == parent_of.end()) break;
            at = up->second;
        }
    }
    std::set<ino_t> inodes;
    for (const pid_t pid : tree) for_each_socket(pid, [&](ino_t inode) { inodes.insert(inode); });
    return inodes;
}

PortView PortGuard::look() const {
    std::vector<TcpListener> listeners;
    for (const bool v6 : {false, true}) {
        const char* path = v6 ? "/proc/net/tcp6" : "/proc/net/tcp";
        const auto text = read_file(path);
        if (!text) {
            // Without IPv6 in the kernel there is no table for it, and no [::1] to hold.
            if (v6 && ::access(path, F_OK) != 0 && errno == ENOENT) continue;
            PortView view;
            view.foreign = std::string("the sockets on port ") + std::to_string(m_port) +
                           " cannot be read from /proc/net, so the dashboard cannot be proven to "
                           "be the bridge server's";
            return view;
        }
        auto found = parse_tcp_table(*text, v6);
        listeners.insert(listeners.end(), found.begin(), found.end());
    }
    auto view = judge_port(listeners, socket_inodes_of_tree(m_server), m_port,
                           localhost_addresses(), describe_on_system);
    // Our own reservations never listen; an address reserved here is not free for anyone.
    std::erase_if(view.free, [this](const IpAddress& a) {
        return std::find(m_reserved.begin(), m_reserved.end(), a) != m_reserved.end();
    });
    return view;
}

PortGuard::Sealed PortGuard::seal() {
    const auto before = look();
    if (!before.foreign.empty()) return {false, before, {}};
    std::string blocked;
    for (const auto& address : before.free) {
        switch (reserve(address, m_port)) {
            case Reserve::Done:
            case Reserve::Unusable: m_reserved.push_back(address); break;
            case Reserve::InUse:
                if (blocked.empty()) {
                    blocked = address.text() + ":" + std::to_string(m_port) +
                              " is bound by a socket that is not listening, not by the bridge "
                              "server";
                }
                break;
        }
    }
    auto after = look();
    const bool sealed =
        blocked.empty() && after.foreign.empty() && after.free.empty() && after.ours;
    return {sealed, after, blocked};
}

}  // namespace rururav::app

#include "platform/tunnelhost/KillSwitch.h"

#include "platform/network/LinuxRouting.h"

#include <nftables/libnftables.h>

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

namespace korvel::platform {

namespace {

// Local networks as fixed ranges rather than the subnets attached right now: the table must hold the same
// meaning after a network change or a crash of the host, with nobody left to rewrite it.
constexpr const char* kLocalIPv4 = "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
                                   "255.255.255.255";
constexpr const char* kLocalIPv6 = "fe80::/10, fc00::/7, ff00::/8";
// Where a DHCP client sends: the limited broadcast, or (renewals) the server that leased, on a network the
// machine is attached to; for DHCPv6 the servers' link-scoped group or a link-local server.
constexpr const char* kDHCPv4Broadcast = "255.255.255.255";
constexpr const char* kDHCPv6Destinations = "ff02::1:2, fe80::/10";

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string errnoText(int code)
{
    return std::strerror(code);
}

int memoryFile(const char* name, const std::string& operation)
{
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        throw KillSwitchError(operation, "memfd_create: " + errnoText(errno));
    return fd;
}

void writeAll(int fd, const std::string& text, const std::string& operation)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw KillSwitchError(operation, "writing the nft script: " + errnoText(errno));
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0)
        throw KillSwitchError(operation, "lseek: " + errnoText(errno));
}

std::string readAll(int fd)
{
    std::string text;
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return text;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string networkOf(IPAddress address, int prefix)
{
    for (int bit = prefix; bit < 32; ++bit)
        address.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    return address.toString() + "/" + std::to_string(prefix);
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// "{ a, b }" of the resolvers of one family, empty when there are none.
std::string resolverSet(const std::vector<IPAddress>& resolvers, int family)
{
    std::string set;
    for (const auto& address : resolvers) {
        if (address.family != family)
            continue;
        set += (set.empty() ? "{ " : ", ") + address.toString();
    }
    return set.empty() ? set : set + " }";
}

// "a.b.c.d/n" with the host bits cleared; none for anything else.
std::optional<std::string> ipv4Network(const std::string& text)
{
    const auto slash = text.find('/');
    if (slash == std::string::npos || slash + 1 >= text.size() || text.size() - slash > 3)
        return std::nullopt;
    const auto address = IPAddress::parse(text.substr(0, slash));
    int prefix = 0;
    for (std::size_t i = slash + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        prefix = prefix * 10 + (text[i] - '0');
    }
    if (!address || address->family != AF_INET || prefix > 32)
        return std::nullopt;
    return networkOf(*address, prefix);
}

// The rules both chains share: which packets may leave and where DNS may go.
void writeLeavingRules(std::ostringstream& out, const std::string& tunnel, const std::vector<IPAddress>& resolvers,
                       bool allowLocalNetworks)
{
    const std::string dns = "meta l4proto { tcp, udp } th dport 53";
    if (const auto set = resolverSet(resolvers, AF_INET); !set.empty())
        out << "\t\toifname \"" << tunnel << "\" ip daddr " << set << ' ' << dns << " accept\n";
    if (const auto set = resolverSet(resolvers, AF_INET6); !set.empty())
        out << "\t\toifname \"" << tunnel << "\" ip6 daddr " << set << ' ' << dns << " accept\n";
    out << "\t\t" << dns << " drop\n";
    out << "\t\toifname \"" << tunnel << "\" accept\n";
    if (allowLocalNetworks) {
        out << "\t\tip daddr { " << kLocalIPv4 << " } accept\n";
        out << "\t\tip6 daddr { " << kLocalIPv6 << " } accept\n";
    }
}

} // namespace

std::string KillSwitchError::errorDescription() const
{
    return "Kill switch: " + operation + " failed: " + detail;
}

std::string KillSwitch::script(const KillSwitchRules& rules)
{
    const std::string operation = "building the rules";
    if (!isValidInterfaceName(rules.tunnelInterface))
        throw KillSwitchError(operation, "the tunnel interface name is not one the kernel accepts");
    if (rules.hostMark == 0)
        throw KillSwitchError(operation, "the host's socket mark must not be zero");
    std::vector<IPAddress> resolvers;
    for (const auto& text : rules.resolvers) {
        const auto address = IPAddress::parse(text);
        if (!address)
            throw KillSwitchError(operation, "a resolver is not an IPv4 or IPv6 address");
        resolvers.push_back(*address);
    }
    std::string dhcpDestinations = kDHCPv4Broadcast;
    for (const auto& text : rules.dhcpServerNetworks) {
        const auto network = ipv4Network(text);
        if (!network)
            throw KillSwitchError(operation, "a DHCP server network is not an IPv4 address with a prefix length");
        dhcpDestinations += ", " + *network;
    }

    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%08x", rules.hostMark);
    const std::string& tunnel = rules.tunnelInterface;
    std::ostringstream out;
    // Create-if-missing, delete, recreate: nft applies the whole script as one transaction, so the old table
    // stands until the new one replaces it, and a failure leaves the old one untouched.
    out << "table inet " << tableName << " {}\n";
    out << "delete table inet " << tableName << "\n";
    out << "table inet " << tableName << " {\n";
    out << "\tchain output {\n";
    out << "\t\ttype filter hook output priority filter; policy drop;\n";
    out << "\t\toifname \"lo\" accept\n";
    // The host's own transport and renewal (including their name lookups) leave around the tunnel.
    out << "\t\tmeta mark " << mark << " accept\n";
    // DHCP by its ports and destinations: a port alone would let anything bound to it reach any address.
    out << "\t\tudp sport 68 udp dport 67 ip daddr { " << dhcpDestinations << " } accept\n";
    out << "\t\tudp sport 546 udp dport 547 ip6 daddr { " << kDHCPv6Destinations << " } accept\n";
    // Without neighbour discovery the marked transport could not reach an IPv6 gateway; it never leaves
    // the link.
    out << "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 "
           "accept\n";
    writeLeavingRules(out, tunnel, resolvers, rules.allowLocalNetworks);
    out << "\t}\n";
    out << "\tchain forward {\n";
    out << "\t\ttype filter hook forward priority filter; policy drop;\n";
    // What the tunnel delivers to machines routed through this one (replies included).
    out << "\t\tiifname \"" << tunnel << "\" accept\n";
    writeLeavingRules(out, tunnel, resolvers, rules.allowLocalNetworks);
    out << "\t}\n";
    out << "}\n";
    return out.str();
}

void KillSwitch::apply(const KillSwitchRules& rules)
{
    const auto text = script(rules);
    runNft(text, "applying the table");
}

void KillSwitch::remove()
{
    const std::string text = std::string("table inet ") + tableName + " {}\ndelete table inet " + tableName + "\n";
    runNft(text, "removing the table");
}

std::vector<std::string> KillSwitch::attachedIPv4Networks(const std::string& tunnelInterface)
{
    LinuxRouting routing;
    std::vector<std::string> networks;
    for (const auto& link : routing.links()) {
        if ((link.flags & IFF_LOOPBACK) != 0 || link.name == tunnelInterface)
            continue;
        for (const auto& [address, prefix] : routing.addresses(link.index)) {
            if (address.family == AF_INET)
                networks.push_back(networkOf(address, prefix));
        }
    }
    std::sort(networks.begin(), networks.end());
    networks.erase(std::unique(networks.begin(), networks.end()), networks.end());
    return networks;
}

bool KillSwitch::isInstalled()
{
    const auto listing = runNft("list tables inet", "listing the tables");
    std::istringstream lines(listing);
    const std::string ours = std::string("table inet ") + tableName;
    for (std::string line; std::getline(lines, line);) {
        if (line == ours)
            return true;
    }
    return false;
}

bool KillSwitch::reconcile(const std::optional<KillSwitchRules>& wanted)
{
    const bool found = isInstalled();
    if (wanted) {
        apply(*wanted);
    } else if (found) {
        remove();
    }
    return found;
}

// nftables' context: its netlink socket, its cache and the buffers its answers and errors go to.
class KillSwitch::Library {
public:
    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library()
    {
        if (context_)
            nft_ctx_free(context_);
    }

    std::string run(const std::string& command, const std::string& operation)
    {
        std::lock_guard lock(mutex_);
        if (!context_)
            open(operation);
        const bool refused = nft_run_cmd_from_buffer(context_, command.c_str()) != 0;
        // Taking a buffer empties it, so each run's answer is its own.
        const char* said = nft_ctx_get_error_buffer(context_);
        const char* output = nft_ctx_get_output_buffer(context_);
        if (refused)
            throw KillSwitchError(operation, "nft refused it: " + trimmed(said ? said : ""));
        return output ? output : "";
    }

private:
    void open(const std::string& operation)
    {
        const auto before = openDescriptors();
        context_ = nft_ctx_new(NFT_CTX_DEFAULT);
        if (!context_)
            throw KillSwitchError(operation, "nftables' library could not start");
        // The library's socket is not closed on exec: nothing the host starts may reach the table through it.
        for (const int fd : openDescriptors())
            if (!before.contains(fd))
                ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        if (nft_ctx_buffer_output(context_) != 0 || nft_ctx_buffer_error(context_) != 0)
            throw KillSwitchError(operation, "nftables' library could not keep its answers");
    }

    static std::set<int> openDescriptors()
    {
        std::set<int> fds;
        if (DIR* dir = ::opendir("/proc/self/fd")) {
            while (const dirent* entry = ::readdir(dir))
                if (entry->d_name[0] != '.')
                    fds.insert(std::atoi(entry->d_name));
            // Its own descriptor is free again once it is closed.
            fds.erase(::dirfd(dir));
            ::closedir(dir);
        }
        return fds;
    }

    std::mutex mutex_;
    nft_ctx* context_ = nullptr;
};

KillSwitch::KillSwitch() : KillSwitch(Options{}) {}

KillSwitch::KillSwitch(Options options) : options_(std::move(options)), library_(std::make_shared<Library>()) {}

std::string KillSwitch::runNft(const std::string& script, const std::string& operation) const
{
    if (!options_.nftPath.empty())
        return runProgram(script, operation);
    return library_->run(script, operation);
}

std::string KillSwitch::runProgram(const std::string& input, const std::string& operation) const
{
    const std::vector<std::string> arguments = {"-f", "-"};
    // Memory files rather than pipes: nothing can block on a full pipe or raise SIGPIPE in the host.
    const FileDescriptor in(memoryFile("korvel-nft-in", operation));
    const FileDescriptor out(memoryFile("korvel-nft-out", operation));
    const FileDescriptor err(memoryFile("korvel-nft-err", operation));
    writeAll(in.get(), input, operation);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options_.nftPath.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char locale[] = "LC_ALL=C";
    char* environment[] = {locale, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.get(), 2);
    // Nothing the host holds open reaches nft.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw KillSwitchError(operation, options_.nftPath + " did not start: " + errnoText(spawned));

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw KillSwitchError(operation, "waitpid: " + errnoText(errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string how = WIFEXITED(status) ? "nft exited with status " + std::to_string(WEXITSTATUS(status))
                                                  : "nft ended by signal " + std::to_string(WTERMSIG(status));
        throw KillSwitchError(operation, how + ": " + trimmed(readAll(err.get())));
    }
    return readAll(out.get());
}

} // namespace korvel::platform

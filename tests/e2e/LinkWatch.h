#pragma once

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/tunnelhost/SocketMark.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace korvel::e2e {

// Every IP packet the physical link sends while it lives, as "destination:port/protocol".
class LinkWatch {
public:
    explicit LinkWatch(const char* interface)
    {
        // Protocol 0 hears nothing until bound: one opened with ETH_P_ALL queues every interface's frames
        // (loopback's too) until bind() narrows it to the link.
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(::if_nametoindex(interface));
        index_ = address.sll_ifindex;
        ok_ = fd_ >= 0 && address.sll_ifindex != 0 &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~LinkWatch() { finish(); }

    bool ok() const { return ok_; }
    // Sends a datagram of the tunnel host's (marked, so the kill switch lets it out) to the gateway's port 10 and
    // stops once it was seen: the link sends in order, so everything sent before it is in. What was sent, without
    // the sentinel; an entry "sentinel missing" when it never showed up.
    std::multiset<std::string> finishAfterSentinel()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        platform::applySocketMark(fd);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(10);
        ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
        ::sendto(fd, "sentinel", 8, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(fd);
        const std::string sentinel = "192.0.2.1:10/17";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                seen = sent_.count(sentinel) > 0;
            }
            if (!seen)
                ::usleep(1000);
        }
        auto sent = finish();
        sent.erase(sentinel);
        if (!seen)
            sent.insert("sentinel missing");
        return sent;
    }
    // Stops watching; what was sent so far.
    std::multiset<std::string> finish()
    {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
            thread_.join();
            ::close(fd_);
            ::close(stop_);
        }
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    void run()
    {
        unsigned char frame[2048];
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0)
                continue;
            // Whatever is queued is read before stopping.
            if (fds[0].revents) {
                sockaddr_ll from{};
                socklen_t length = sizeof from;
                const auto n =
                    ::recvfrom(fd_, frame, sizeof frame, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
                if (n > 0 && from.sll_pkttype == PACKET_OUTGOING && from.sll_ifindex == index_)
                    record(frame, static_cast<std::size_t>(n), ntohs(from.sll_protocol));
                continue;
            }
            if (fds[1].revents)
                return;
        }
    }

    void record(const unsigned char* p, std::size_t n, unsigned protocol)
    {
        std::string entry;
        if (protocol == ETH_P_IP && n >= 20) {
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, p + 16, text, sizeof text);
            const std::size_t header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
            const unsigned transport = p[9];
            entry = text;
            if ((transport == IPPROTO_UDP || transport == IPPROTO_TCP) && n >= header + 4)
                entry.append(":").append(std::to_string((p[header + 2] << 8) | p[header + 3]));
            entry.append("/").append(std::to_string(transport));
        } else if (protocol == ETH_P_IPV6) {
            entry = "ipv6";
        } else {
            return; // ARP and the like carry no traffic
        }
        std::lock_guard lock(mutex_);
        sent_.insert(entry);
    }

    int fd_ = -1;
    int index_ = 0;
    int stop_ = -1;
    bool ok_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::multiset<std::string> sent_;
};

// Sends ordinary datagrams every 2 ms until stopped.
class Chatter {
public:
    explicit Chatter(std::string host, std::uint16_t port = 7)
    {
        thread_ = std::thread([this, host = std::move(host), port] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
            while (!stop_) {
                ::sendto(fd, "chatter", 7, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                ++sent_;
                ::usleep(2000);
            }
            ::close(fd);
        });
    }
    ~Chatter() { stop(); }
    int sent() const { return sent_; }
    int stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return sent_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

} // namespace korvel::e2e

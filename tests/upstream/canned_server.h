// A tiny loopback HTTP server for the upstream tests: it answers every connection with the same
// canned bytes (or holds it open), and keeps what it was sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornd::testing {

// A full HTTP/1.1 answer with a Content-Length and Connection: close.
inline std::string http_answer(int status, const std::string& body,
                               const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " Canned\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// Binds fd to a free IPv4 loopback port and returns that port.
inline int bind_ipv4_loopback(int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

class CannedServer {
  public:
    // An empty answer means: read the request, then hold the connection until the client goes.
    explicit CannedServer(std::string answer, bool ipv6 = false) : answer_(std::move(answer)) {
        listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (ipv6) {
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_addr = in6addr_loopback;
            bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            socklen_t len = sizeof addr;
            getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
            port_ = ntohs(addr.sin6_port);
        } else {
            port_ = bind_ipv4_loopback(listener_);
        }
        listen(listener_, 16);
        worker_ = std::thread([this] { serve(); });
    }

    ~CannedServer() {
        stopping_ = true;
        worker_.join();
        close(listener_);
    }

    CannedServer(const CannedServer&) = delete;
    CannedServer& operator=(const CannedServer&) = delete;

    int port() const { return port_; }
    int connections() const { return connections_.load(); }

    std::vector<std::string> requests() {
        std::lock_guard guard(mutex_);
        return requests_;
    }

    // Runs on the server thread as each request's head arrives, before anything is answered.
    void on_request(std::function<void()> hook) {
        std::lock_guard guard(mutex_);
        hook_ = std::move(hook);
    }

  private:
    // Waits for fd to become readable for at most ms; false when stopping or timed out.
    bool readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    void serve() {
        while (!stopping_) {
            if (!readable(listener_, 20)) continue;
            int conn = accept(listener_, nullptr, nullptr);
            if (conn < 0) continue;
            ++connections_;
            handle(conn);
            close(conn);
        }
    }

    void handle(int conn) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stopping_) {
            if (!readable(conn, 20)) continue;
            ssize_t got = recv(conn, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            head.append(buffer, static_cast<size_t>(got));
        }
        std::function<void()> hook;
        {
            std::lock_guard guard(mutex_);
            requests_.push_back(head);
            hook = hook_;
        }
        if (hook) hook();
        if (answer_.empty()) {
            // Hold the connection until the client hangs up or the server stops.
            while (!stopping_) {
                if (!readable(conn, 20)) continue;
                if (recv(conn, buffer, sizeof buffer, 0) <= 0) return;
            }
            return;
        }
        size_t sent = 0;
        while (sent < answer_.size()) {
            ssize_t n = send(conn, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
        shutdown(conn, SHUT_WR);
    }

    std::string answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::function<void()> hook_;
    std::thread worker_;
};

// A loopback port with nothing listening on it.
inline int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = bind_ipv4_loopback(fd);
    close(fd);
    return port;
}

}  // namespace vornd::testing

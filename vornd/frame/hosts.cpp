// Which hosts name this machine, for the rules that let only this machine see a secret in the
// clear.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "vornd/frame/frame.h"

namespace vornd {

bool is_loopback_url_host(const std::string& host) {
    std::string name = host;
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (name == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        std::string inner = name.substr(1, name.size() - 2);
        in6_addr v6{};
        if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1)
            return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

}  // namespace vornd

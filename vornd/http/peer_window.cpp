// What the kernel knows of a connection's peer. On its own: <linux/tcp.h>, which has the
// peer's window, cannot be included beside <netinet/tcp.h>, which Asio includes.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

#include "vornd/http/pacing.h"

namespace vornd {

PeerWindow peer_window(int socket_fd) {
    PeerWindow peer;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return peer;
    // A kernel older than the field fills less of the record.
    if (length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) return peer;
    int queued = 0;
    if (::ioctl(socket_fd, SIOCOUTQ, &queued) != 0 || queued < 0) return peer;
    peer.known = true;
    peer.window_bytes = info.tcpi_snd_wnd;
    peer.queued_bytes = static_cast<uint32_t>(queued);
    return peer;
}

}  // namespace vornd

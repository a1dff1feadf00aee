// The one setup of a TCP socket that carries a request/response protocol
// (an HTTP, SMTP, SSH, FTP-control, WebSocket or database connection, and
// the MCP endpoint's agents), accepted or connected: called once, before
// the socket's first byte, on the thread that owns it.
#pragma once

namespace zolvet {

// TCP_NODELAY: a short request or answer leaves at once. Without it a small
// write that follows one not yet acknowledged waits (Nagle) for the peer's
// acknowledgement, which a peer that delays it sends only after some 40 ms.
// Close-on-exec needs nothing here: the spawner closes every descriptor
// above the standard three in each child it starts. A refused option only
// costs latency, so nothing is reported.
void set_up_exchange_socket(int fd);

template <class Socket>
void set_up_exchange_socket(Socket& socket) {
    set_up_exchange_socket(socket.native_handle());
}

}  // namespace zolvet

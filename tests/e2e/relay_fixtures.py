"""A TCP relay on 127.0.0.1 in front of a real server that the test can
silence: silence() makes every connection open at that moment stop carrying
bytes either way while staying open (a NAT or firewall that forgot an idle
flow, a laptop that slept, a paused server), and connections made later pass
as usual. retarget() sends later connections to another server on the same
address, as a server re-created on its port would be."""
import socket
import threading


class SilentRelay:
    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.links = []  # [client, upstream, silenced] of each connection
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            except OSError:
                client.close()
                continue
            link = [client, upstream, False]
            with self.lock:
                self.links.append(link)
            threading.Thread(target=self._pump, args=(link, client, upstream), daemon=True).start()
            threading.Thread(target=self._pump, args=(link, upstream, client), daemon=True).start()

    def _pump(self, link, src, dst):
        try:
            while data := src.recv(65536):
                if not link[2]:
                    dst.sendall(data)
        except OSError:
            pass
        if not link[2]:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def silence(self):
        """Every connection open now keeps its sockets but carries nothing more."""
        with self.lock:
            for link in self.links:
                link[2] = True

    def retarget(self, upstream_port):
        """Later connections go to another server; the open ones are cut."""
        with self.lock:
            self.upstream_port = upstream_port
            links, self.links = self.links, []
        for client, upstream, _ in links:
            for s in (client, upstream):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        with self.lock:
            links, self.links = self.links, []
        for client, upstream, _ in links:
            client.close()
            upstream.close()

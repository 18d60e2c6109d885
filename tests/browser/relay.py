"""A relay of the server's port for the page tests: the browser reaches the
server through it, and the test breaks every connection at once, as a phone
that loses the access point would, while the server goes on."""

import socket
import threading
from urllib.parse import urlsplit


class Relay:
    """The server's port relayed byte for byte, as a Wi-Fi access point would
    carry it; cut() breaks every connection open through it at once."""

    def __init__(self, url):
        parts = urlsplit(url)
        self.upstream = (parts.hostname, parts.port)
        self.upstream_url = url
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.open = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # closed
            try:
                server = socket.create_connection(self.upstream)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.open += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def cut(self):
        with self.lock:
            cut, self.open = self.open, []
        for s in cut:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.listener.close()
        self.cut()

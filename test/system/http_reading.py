"""The HTTP response reading that the helpers' clients share
(system_helpers.Client, loader_helpers.Conn): a connected socket with a
read buffer, the response head, bodies of a known length and bodies that
run to the end of the connection, and chunked bodies."""


def parse_head(head):
    """(status, [(lower-case name, value), ...]) of a response head without
    its closing empty line."""
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = []
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers.append((name.strip().lower(), value.strip()))
    return status, headers


def has_no_body(method, status):
    return method == "HEAD" or status in (204, 304) or status < 200


class BufferedConnection:
    """`sock` with the bytes read but not consumed yet in `buf`; asks for
    up to `recv_size` bytes at a time."""

    def __init__(self, sock, recv_size=65536):
        self.sock = sock
        self.recv_size = recv_size
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _more(self):
        data = self.sock.recv(self.recv_size)
        self.buf += data
        return bool(data)

    def _take(self, n):
        while len(self.buf) < n:
            if not self._more():
                raise EOFError("short body: %d of %d bytes" % (len(self.buf), n))
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def _read_head(self):
        """The next response head, parsed (see parse_head)."""
        while b"\r\n\r\n" not in self.buf:
            if not self._more():
                raise EOFError("connection closed before a response head: %r" % self.buf)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return parse_head(head)

    def _line(self):
        while b"\r\n" not in self.buf:
            if not self._more():
                raise EOFError("connection closed inside a chunked body")
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def read_chunks(self):
        """The chunks of a chunked body, decoded, and whether its last chunk
        came: a connection that ends (or is reset) first ends the list."""
        chunks = []
        try:
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass                    # trailers
                    return chunks, True
                chunks.append(self._take(size))
                self._line()
        except (EOFError, ConnectionResetError):
            return chunks, False

    def _take_rest(self):
        """Everything until the peer closes the connection."""
        while self._more():
            pass
        body, self.buf = self.buf, b""
        return body

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

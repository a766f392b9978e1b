"""Just enough HTTP/2 (cleartext, prior knowledge) for the tenant fairness
benchmark: one GET on a connection of its own whose client opens WINDOW
bytes to each stream (0: the server can send none of the answer's body),
and the status of its answer."""
import socket
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY = 0x0, 0x1, 0x3, 0x4, 0x7
END_STREAM, ACK = 0x1, 0x1
# The static table's :status entries (RFC 7541, appendix A).
INDEXED_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def integer(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(name_index, value):
    """A field without indexing whose name is the static table's entry."""
    data = value.encode()
    return integer(name_index, 4) + integer(len(data), 7) + data


def request_block(path, token, authority="127.0.0.1"):
    # :method GET (2), :scheme http (6), then :path (4), :authority (1) and
    # authorization (23).
    return bytes([0x82, 0x86]) + literal(4, path) + literal(1, authority) + \
        literal(23, "Bearer " + token)


def status_of(block):
    """The :status of a response's header block, as nghttp2 writes it
    first: indexed, or a literal (no Huffman for three digits) whose name is
    the static entry 8. None when it is neither."""
    if not block:
        return None
    first = block[0]
    if first & 0x80:
        return INDEXED_STATUS.get(first & 0x7F)
    if first in (0x48, 0x08, 0x18) and len(block) >= 5 and not block[1] & 0x80:
        length = block[1]
        text = block[2:2 + length]
        return int(text) if text.isdigit() else None
    return None


class Connection:
    def __init__(self, port, window, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        # SETTINGS_INITIAL_WINDOW_SIZE (4).
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", 4, window)))

    def close(self):
        self.sock.close()

    def frames(self):
        """The frames read so far, answering the server's SETTINGS; raises
        OSError when the server closed the connection."""
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        self.buffer += data
        out = []
        while len(self.buffer) >= 9:
            length = int.from_bytes(self.buffer[:3], "big")
            if len(self.buffer) < 9 + length:
                break
            kind, flags = self.buffer[3], self.buffer[4]
            stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
            payload = self.buffer[9:9 + length]
            self.buffer = self.buffer[9 + length:]
            if kind == SETTINGS and not flags & ACK:
                self.sock.sendall(frame(SETTINGS, ACK, 0))
            out.append((kind, flags, stream, payload))
        return out

    def get(self, path, token, stream=1):
        """Sends the GET; the answer's status once its head is in (0 when
        the stream is reset or the connection goes away first)."""
        self.sock.sendall(frame(HEADERS, 0x4 | END_STREAM, stream, request_block(path, token)))
        status = None
        self.ended = False
        while status is None:
            for kind, flags, sid, payload in self.frames():
                if sid == stream and kind == HEADERS and status is None:
                    status = status_of(payload) or 0
                if sid == stream and (flags & END_STREAM or kind == RST_STREAM):
                    self.ended = True
                if ((sid == stream and kind == RST_STREAM) or kind == GOAWAY) and status is None:
                    status = 0
        return status

    def read_to_end(self, stream=1):
        """Takes the rest of the stream's answer (the window must be open)."""
        while not self.ended:
            for kind, flags, sid, payload in self.frames():
                if sid == stream and (flags & END_STREAM or kind == RST_STREAM):
                    self.ended = True

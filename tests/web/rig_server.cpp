// ws_web_rig: the web tests' server. Serves a folder (the built site) over HTTP on 127.0.0.1 and,
// on the same origin (the page's Content-Security-Policy allows connections to 'self' only),
// the WebSocket /relay that the Web Serial double of tests/web/serial_double.js talks to. Each
// WebSocket is one open port: the server opens the device path (a pseudo-terminal of the virtual
// TarsellBox) with the line settings the page asked for in open(), through termios2 so that
// 1 700 000 baud reaches the emulator, which judges the host's settings as a UART would. Bytes go
// both ways unchanged, one binary message per read; text messages carry the rest of the port's
// contract (the receive flush of reader.cancel()). A device that goes away (the emulator closes
// its master: EIO or POLLHUP on the slave) ends the WebSocket with code 4000, which the double
// turns into Chromium's NetworkError and disconnect event.
//
// One thread, one poll loop: every hop between the browser and the pseudo-terminal is a read and
// a write, with Nagle off, and nothing waits on a timer.
//
// usage: ws_web_rig --root DIR [--mount PREFIX=DIR]... [--device PATH] [--port N]
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections; runs until SIGTERM.
// Lines on its standard input steer it: "offline" ends every request for a file without an
// answer, as a network that is gone does, while the relay goes on; "online" serves them again.
// Each is acknowledged with "ok " and the line.
#include <arpa/inet.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// --- SHA-1 and base64, for the WebSocket handshake's Sec-WebSocket-Accept -----------------------

std::string sha1(const std::string& text) {
    // The five state words start at the values SHA-1 prescribes. Each 64-byte block is mixed into
    // them in turn, and their final contents are the digest.
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string m = text;
    // Taken from the text before padding, because SHA-1 appends the length of the message itself,
    // in bits.
    const uint64_t bits = static_cast<uint64_t>(text.size()) * 8;
    m.push_back(static_cast<char>(0x80));
    // Pads to 8 bytes short of a full block, which is the room for the length. A handshake hashes
    // 24 key characters and 36 fixed ones: 60 bytes, 61 with the 0x80, padded to 120, and 128 with
    // the length, so two blocks.
    while (m.size() % 64 != 56) {
        m.push_back('\0');
    }
    // The length goes in with its most significant byte first.
    for (int i = 7; i >= 0; --i) {
        m.push_back(static_cast<char>((bits >> (i * 8)) & 0xFF));
    }
    const auto rol = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            // Read as unsigned char, since a plain char of 0x80 or more could be negative and
            // would then spread ones over the upper bits of the word.
            const auto* p = reinterpret_cast<const unsigned char*>(m.data() + block + i * 4);
            w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        }
        // Stretches the 16 words of the block to the 80 that the rounds use.
        for (int i = 16; i < 80; ++i) {
            w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f = 0, k = 0;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const uint32_t t = rol(a, 5) + f + e + k + w[i];
            // The order matters: each variable takes over the old value of its neighbour, so e has
            // to be replaced first and a last.
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    // The digest is 20 raw bytes and not hex text, as the handshake wants base64 of the bytes. It
    // may contain zero bytes, which std::string keeps.
    std::string out;
    for (uint32_t v : h) {
        for (int i = 3; i >= 0; --i) {
            out.push_back(static_cast<char>((v >> (i * 8)) & 0xFF));
        }
    }
    return out;
}

// Turns every 3 bytes into 4 digits and fills a short last group with '='. The 20 bytes of a SHA-1
// digest make 6 full groups and one of 2 bytes, so 28 characters of which the last is '='.
std::string base64(const std::string& in) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<unsigned char>(in[i + 2]);
        out.push_back(digits[(v >> 18) & 63]);
        out.push_back(digits[(v >> 12) & 63]);
        // With one byte left in the group, both this digit and the next are '='; with two bytes
        // left, only the next is.
        out.push_back(i + 1 < in.size() ? digits[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < in.size() ? digits[v & 63] : '=');
    }
    return out;
}

// --- The serial line -----------------------------------------------------------------------------

struct LineSettings {
    uint32_t baud = 0;
    int data_bits = 8, stop_bits = 1;
    std::string parity = "none", flow = "none";
};

// Opens the device as Chromium's Linux back end does: exclusive, non-blocking, raw, the speed
// through termios2 BOTHER (any rate, 1 700 000 included), the framing and flow control asked for.
int open_line(const std::string& path, const LineSettings& s, std::string* why) {
    // O_NOCTTY keeps the terminal from becoming the server's controlling terminal, and O_NONBLOCK
    // keeps a read or write on it from holding up the loop.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("open: ") + std::strerror(errno);
        return -1;
    }
    struct termios2 tio;
    // TIOCEXCL makes later opens of the same device fail for ordinary users, as an open serial
    // port would.
    if (ioctl(fd, TIOCEXCL) != 0 || ioctl(fd, TCGETS2, &tio) != 0) {
        *why = std::string("termios2: ") + std::strerror(errno);
        // The message is built before close(), which may change errno.
        close(fd);
        return -1;
    }
    // With the input, output and local flags all 0 there is no echo, no line editing and no
    // translation of CR or LF, so binary data passes unchanged.
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    // Clears each field before the next lines set it. CBAUD and CSIZE span several bits, and
    // leftovers of the old setting would mix with the new one.
    tio.c_cflag &= ~(CBAUD | CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // BOTHER tells the kernel to take the rate from c_ispeed and c_ospeed, and CLOCAL to ignore
    // the modem control lines. A data_bits other than 7 means 8.
    tio.c_cflag |= BOTHER | CREAD | CLOCAL | (s.data_bits == 7 ? CS7 : CS8);
    tio.c_cflag |= s.stop_bits == 2 ? CSTOPB : 0;
    // Anything that is neither "none" nor "odd" is taken as even parity.
    tio.c_cflag |= s.parity == "none" ? 0 : s.parity == "odd" ? (PARENB | PARODD) : PARENB;
    tio.c_cflag |= s.flow == "hardware" ? CRTSCTS : 0;
    // With both at 0 a read returns at once, even with nothing there. The main loop takes a read
    // of 0 as a lost device, so it must read the line only after poll has reported it.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tio.c_ispeed = tio.c_ospeed = s.baud;
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        *why = std::string("set the line: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// --- Connections -----------------------------------------------------------------------------

struct Conn {
    int sock = -1;
    // May end in the middle of a request or frame; the rest is appended as it arrives and on_input
    // tries again.
    std::string in;   // bytes received, not yet parsed
    std::string out;  // bytes to send
    bool websocket = false;
    bool closing = false;  // close once out is sent
    // At -1 there is no device. poll ignores negative descriptors, so the main loop can list this
    // field as it is.
    int line = -1;         // the open device, for a relay
};

struct Server {
    std::string root;
    std::vector<std::pair<std::string, std::string>> mounts;  // URL prefix, folder
    std::string device;
    bool offline = false;
    std::vector<std::unique_ptr<Conn>> conns;
};

// Queues the bytes behind whatever is still waiting and sends as much as the socket takes, so
// messages leave in the order of the calls. With empty bytes it just continues with the queue.
void send_all(Conn& c, const std::string& bytes) {
    c.out += bytes;
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where it would
        // otherwise raise SIGPIPE.
        const ssize_t n = send(c.sock, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;  // the poll loop sends the rest once the socket takes it
            }
            // The main loop removes a closing connection once out is empty, so bytes that can no
            // longer be delivered must go.
            c.out.clear();
            c.closing = true;
            return;
        }
        c.out.erase(0, static_cast<size_t>(n));
    }
}

// Builds one complete, unmasked message, as a server has to send it. The second byte holds a
// length up to 125; 126 announces two length bytes and 127 eight. A payload of 300 bytes gets 126,
// 0x01, 0x2C; a full read of 65536 bytes needs the long form.
std::string ws_frame(int opcode, const std::string& payload) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    const size_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        f.push_back(126);
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(127);
        for (int i = 7; i >= 0; --i) {
            f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (i * 8)) & 0xFF));
        }
    }
    return f + payload;
}

void ws_close(Conn& c, uint16_t code, const std::string& reason) {
    // A close frame starts with its code, high byte first: 4000 is 0x0FA0 and goes out as 0x0F,
    // 0xA0.
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    send_all(c, ws_frame(8, payload + reason));
    // The connection itself stays until the close frame has left the queue, while the device is
    // released right here. Setting line to -1 also ends a write loop in relay_message that called
    // this.
    c.closing = true;
    if (c.line >= 0) {
        close(c.line);
        c.line = -1;
    }
}

// Looks up the part from the last dot on, case-sensitively. A path without a dot, or with its last
// dot in a folder name, finds no entry and is sent as plain bytes. Browsers insist on the exact
// type for .wasm when they compile it while streaming, and for module scripts.
std::string content_type(const std::string& path) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"}};
    const size_t dot = path.rfind('.');
    const auto it = dot == std::string::npos ? types.end() : types.find(path.substr(dot));
    return it == types.end() ? "application/octet-stream" : it->second;
}

// Splits the part after '?' at each '&'. Values are percent-decoded and names are taken as
// written. An item without '=' gets an empty value, and of two items with the same name the later
// one counts.
std::map<std::string, std::string> query_of(const std::string& target) {
    std::map<std::string, std::string> q;
    const size_t mark = target.find('?');
    if (mark == std::string::npos) {
        return q;
    }
    std::istringstream items(target.substr(mark + 1));
    std::string item;
    while (std::getline(items, item, '&')) {
        const size_t eq = item.find('=');
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        std::string decoded;
        for (size_t i = 0; i < value.size(); ++i) {
            // Decodes only where two characters follow: "%2Fdev" becomes "/dev", while a '%' at
            // the very end or with one character after it is copied as it is.
            if (value[i] == '%' && i + 2 < value.size()) {
                decoded.push_back(
                    static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                decoded.push_back(value[i]);
            }
        }
        q[item.substr(0, eq)] = decoded;
    }
    return q;
}

// Sends one whole answer and marks the connection for closing, so each HTTP connection carries a
// single request. no-store makes the browser fetch every file again, so a rebuilt site is not
// hidden by cached files.
void respond(Conn& c, int status, const char* reason, const std::string& type,
             const std::string& body) {
    std::ostringstream h;
    h << "HTTP/1.1 " << status << ' ' << reason << "\r\nContent-Type: " << type
      << "\r\nContent-Length: " << body.size()
      << "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    send_all(c, h.str() + body);
    c.closing = true;
}

void serve_file(Server& s, Conn& c, const std::string& target) {
    // The query is cut off first, so that it neither becomes part of the file name nor takes part
    // in the mount comparison.
    std::string path = target.substr(0, target.find('?'));
    // Refuses two dots in a row anywhere in the path, even inside a file name such as "a..b".
    if (path.find("..") != std::string::npos) {
        respond(c, 404, "Not Found", "text/plain", "not found\n");
        return;
    }
    std::string file = s.root + path;
    // The loop runs on after a match, so of several matching mounts the one given last on the
    // command line wins.
    for (const auto& [prefix, folder] : s.mounts) {
        if (path.compare(0, prefix.size(), prefix) == 0) {
            file = folder + "/" + path.substr(prefix.size());
        }
    }
    struct stat st {};
    // A folder stands for its index.html. The new name also decides the content type below, which
    // a folder path alone would not give.
    if (stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        file += "/index.html";
    }
    std::ifstream in(file, std::ios::binary);
    if (!in && path == "/favicon.ico") {
        // Chromium asks for it on its own; a site without one is not at fault.
        respond(c, 204, "No Content", "image/x-icon", "");
        return;
    }
    if (!in) {
        respond(c, 404, "Not Found", "text/plain", "not found\n");
        return;
    }
    std::stringstream body;
    // For an empty file this sets an error flag on body, but str() still returns the empty text
    // and the answer is a 200 of length 0.
    body << in.rdbuf();
    respond(c, 200, "OK", content_type(file), body.str());
}

void start_relay(Server& s, Conn& c, const std::string& target, const std::string& key) {
    // The handshake is completed before the device is opened, because page scripts cannot see the
    // HTTP status of a refused WebSocket. A failed open can then be reported as a message and a
    // close code.
    send_all(c,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
                 base64(sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")) + "\r\n\r\n");
    c.websocket = true;
    auto q = query_of(target);
    LineSettings line;
    line.baud = static_cast<uint32_t>(std::strtoul(q["baudRate"].c_str(), nullptr, 10));
    // Anything but "7" or "2" in these two lines falls back to 8 data bits and 1 stop bit.
    line.data_bits = q["dataBits"] == "7" ? 7 : 8;
    line.stop_bits = q["stopBits"] == "2" ? 2 : 1;
    line.parity = q.count("parity") ? q["parity"] : "none";
    line.flow = q.count("flowControl") ? q["flowControl"] : "none";
    // A device named in the URL goes before the one of --device, so one server can serve several
    // devices.
    const std::string device = q.count("device") ? q["device"] : s.device;
    std::string why;
    c.line = device.empty() ? -1 : open_line(device, line, &why);
    if (c.line < 0) {
        // The text goes first because nothing may follow a close frame.
        send_all(c, ws_frame(1, "error " + (device.empty() ? "no device" : why)));
        ws_close(c, 4001, "open failed");
        return;
    }
    send_all(c, ws_frame(1, "open"));
}

// One client message on a relay.
void relay_message(Conn& c, int opcode, const std::string& payload) {
    if (opcode == 2) {
        size_t done = 0;
        // A write may take part of the payload, so done marks where the next one starts. The check
        // of c.line ends the loop once ws_close has released the device.
        while (c.line >= 0 && done < payload.size()) {
            const ssize_t n = write(c.line, payload.data() + done, payload.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                // The device's buffer is full. Waits until it takes bytes again, or 100 ms, and
                // then retries; the other connections wait as well during that time.
                pollfd p{c.line, POLLOUT, 0};
                poll(&p, 1, 100);
            } else if (n < 0 && errno != EINTR) {
                ws_close(c, 4000, "device lost");
            }
        }
    } else if (opcode == 1 && payload == "flush") {
        // reader.cancel(): Chromium drops what it holds and flushes the OS receive queue. What this
        // server already relayed is dropped by the double up to the answer.
        if (c.line >= 0) {
            // Drops what was received but not yet read, and leaves the output on its way to the
            // device alone.
            ioctl(c.line, TCFLSH, TCIFLUSH);
        }
        // Queued behind the data messages already sent, so the client can tell by its position
        // which bytes came before the flush.
        send_all(c, ws_frame(1, "flushed"));
    } else if (opcode == 8) {
        ws_close(c, 1000, "");
    } else if (opcode == 9) {
        // Opcode 10 is the pong, which has to carry the payload of the ping it answers.
        send_all(c, ws_frame(10, payload));
    }
}

// Parses what a client sent: an HTTP request, or WebSocket frames on a relay.
void on_input(Server& s, Conn& c) {
    if (!c.websocket) {
        const size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            return;
        }
        std::istringstream head(c.in.substr(0, end));
        c.in.clear();
        std::string method, target, version, line, key;
        head >> method >> target >> version;
        std::getline(head, line);
        while (std::getline(head, line)) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (char& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            value.erase(value.find_last_not_of("\r ") + 1);
            if (name == "sec-websocket-key")
                key = value;
        }
        if (method != "GET") {
            respond(c, 405, "Method Not Allowed", "text/plain", "GET only\n");
        } else if (target.compare(0, 6, "/relay") == 0 && !key.empty()) {
            start_relay(s, c, target, key);
        } else if (s.offline) {
            c.closing = true;
        } else {
            serve_file(s, c, target);
        }
        return;
    }
    while (c.in.size() >= 2 && !c.closing) {
        const auto* b = reinterpret_cast<const unsigned char*>(c.in.data());
        const int opcode = b[0] & 0x0F;
        uint64_t n = b[1] & 0x7F;
        size_t at = 2;
        if (n == 126 || n == 127) {
            const size_t width = n == 126 ? 2 : 8;
            if (c.in.size() < at + width)
                return;
            n = 0;
            for (size_t i = 0; i < width; ++i)
                n = (n << 8) | b[at + i];
            at += width;
        }
        const bool masked = (b[1] & 0x80) != 0;
        if (c.in.size() < at + (masked ? 4 : 0) + n)
            return;
        std::string payload = c.in.substr(at + (masked ? 4 : 0), n);
        if (masked) {
            for (size_t i = 0; i < payload.size(); ++i)
                payload[i] ^= static_cast<char>(b[at + i % 4]);
        }
        c.in.erase(0, at + (masked ? 4 : 0) + n);
        relay_message(c, opcode, payload);
    }
}

// The steering lines that have come in on the standard input; false once it has ended.
bool read_commands(Server& s, std::string& pending) {
    char chunk[256];
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    pending.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string command = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (command == "offline" || command == "online") {
            s.offline = command == "offline";
            std::printf("ok %s\n", command.c_str());
        } else {
            std::printf("unknown command %s\n", command.c_str());
        }
        std::fflush(stdout);
    }
    return true;
}

// Set by the signal handler and read by the main loop; volatile sig_atomic_t is a type that C++
// allows for this.
volatile sig_atomic_t stopping = 0;

}  // namespace

int main(int argc, char** argv) {
    Server s;
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--root") {
            s.root = v;
        } else if (a == "--mount" && v.find('=') != std::string::npos) {
            s.mounts.emplace_back(v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
        } else if (a == "--device") {
            s.device = v;
        } else if (a == "--port") {
            port = std::atoi(v.c_str());
        } else {
            std::fprintf(stderr, "ws_web_rig: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (s.root.empty()) {
        std::fprintf(stderr,
                     "usage: ws_web_rig --root DIR [--mount PREFIX=DIR]... [--device PATH] "
                     "[--port N]\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = [](int) { stopping = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::fprintf(stderr, "ws_web_rig: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("listening on http://127.0.0.1:%u\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    std::vector<char> buf(65536);
    bool commands = true;
    std::string pending;
    while (!stopping) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}, {commands ? STDIN_FILENO : -1, POLLIN, 0}};
        for (const auto& c : s.conns) {
            fds.push_back(
                {c->sock, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
            fds.push_back({c->line, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 1000) < 0) {
            continue;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            commands = read_commands(s, pending);
        }
        if (fds[0].revents & POLLIN) {
            const int sock = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (sock >= 0) {
                setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                auto c = std::make_unique<Conn>();
                c->sock = sock;
                s.conns.push_back(std::move(c));
            }
        }
        // Only the connections that were polled: one accepted just now has no entries yet.
        const size_t polled = (fds.size() - 2) / 2;
        for (size_t i = 0; i < polled; ++i) {
            Conn& c = *s.conns[i];
            const pollfd& sock = fds[2 + 2 * i];
            const pollfd& line = fds[3 + 2 * i];
            if (c.line >= 0 && line.fd == c.line && (line.revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = read(c.line, buf.data(), buf.size());
                if (n > 0) {
                    send_all(c, ws_frame(2, std::string(buf.data(), static_cast<size_t>(n))));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ws_close(c, 4000, "device lost");
                }
            }
            if (sock.revents & POLLOUT) {
                send_all(c, "");
            }
            if (sock.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = recv(c.sock, buf.data(), buf.size(), 0);
                if (n > 0) {
                    c.in.append(buf.data(), static_cast<size_t>(n));
                    on_input(s, c);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    c.out.clear();
                    c.closing = true;
                }
            }
        }
        for (size_t i = 0; i < s.conns.size();) {
            Conn& c = *s.conns[i];
            if (c.closing && c.out.empty()) {
                if (c.line >= 0)
                    close(c.line);
                close(c.sock);
                s.conns.erase(s.conns.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    return 0;
}

// ws_bench_reference_host backup|restore BAUD: the least a host can do for a save transfer, over
// the tools' own serial driver on port index 7 (dev/ttyUSB7 in the testbed): the address command,
// then 512 streamed chunks or 512 acknowledged write frames, with the same pauses and waits as the
// tools (their own delay_ms, which spins through a pause's last stretch) but none of their other
// work (files, progress bar, locks, LED steps). What it needs beyond the floor is what the
// pseudo-terminal and the emulator cost any host; the tools' excess over it is their own.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rs232.h"
#include "setup.h"

namespace {

constexpr int kPort = 7;
constexpr int kChunks = 512;
constexpr int kChunk = 64;

void command(const unsigned char* bytes, int n) {
    RS232_SendBuf(kPort, bytes, n);
    RS232_drain(kPort);
    delay_ms(1);
}

void send_now(unsigned char byte) {
    RS232_SendByte(kPort, byte);
    RS232_drain(kPort);
}

bool backup() {
    const unsigned char stream = 0x83;
    command(&stream, 1);
    unsigned char chunk[kChunk];
    for (int i = 0; i < kChunks; ++i) {
        for (int have = 0; have < kChunk;) {
            have += RS232_PollComport(kPort, chunk, kChunk - have);
            if (RS232_PortFailed(kPort)) {
                return false;
            }
        }
        if (i + 1 < kChunks) {
            send_now('1');
        }
    }
    send_now('0');
    return true;
}

bool restore() {
    unsigned char frame[1 + kChunk];
    frame[0] = 0x84;
    for (int i = 0; i < kChunks; ++i) {
        std::memset(frame + 1, i & 0xFF, kChunk);
        RS232_SendBuf(kPort, frame, sizeof frame);
        RS232_drain(kPort);
        for (unsigned char ack = 0; ack != '1';) {
            if (RS232_PollComport(kPort, &ack, 1) == 0 && RS232_PortFailed(kPort)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 ||
        (std::strcmp(argv[1], "backup") != 0 && std::strcmp(argv[1], "restore") != 0)) {
        std::fprintf(stderr, "usage: %s backup|restore BAUD\n", argv[0]);
        return 2;
    }
    if (RS232_OpenComport(kPort, std::atoi(argv[2]), "8N1") != 0) {
        return 1;
    }
    static const unsigned char address[] = {'A', '1', '0', '0', '0', '0', 0};
    command(address, sizeof address);
    const bool ok = std::strcmp(argv[1], "backup") == 0 ? backup() : restore();
    return ok ? 0 : 1;
}

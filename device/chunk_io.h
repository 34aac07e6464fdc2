// The per-chunk primitives, a chunk at a time over the same two paths as the whole-save
// transfers (transfer.h) with a file or the two process-wide buffers as the other end, and the
// save memory's last offset under its protocol name. The tools move the save whole and call none
// of them.
#ifndef WS_DEVICE_CHUNK_IO_H
#define WS_DEVICE_CHUNK_IO_H

#include <cstdint>
#include <cstdio>

#include "protocol.h"

// SAVE_SIZE - 1, the last offset of the save memory. The transfers and the file checks count to
// SAVE_SIZE, which it is derived from; it stays as the name the protocol's size bound is known by.
extern const uint32_t endAddr;

extern unsigned char readBuffer[1 + FRAME_PAYLOAD_MAX];   // block reads given no file land here
extern unsigned char writeBuffer[1 + FRAME_PAYLOAD_MAX];  // frames given no file come from here

// com_read_to_sink into file, or without one into readBuffer from its start (what does not fit
// its 257 bytes is dropped).
int32_t com_read_bytes(FILE* file, int32_t count);

// send_frame with count (0-FRAME_PAYLOAD_MAX) payload bytes from file, or without one from
// writeBuffer. Payload bytes a file does not supply are ERASED_BYTE, the erased state of the save
// memory.
void com_write_bytes_from_file(uint8_t command, FILE* file, int32_t count);

#endif

// Why a port would not open, in words: the hint after the no-device message.
#include "port_hint.h"

#include "tool_platform.h"

int port_hint(int failure, const char* device, const char* group, char* out, std::size_t size) {
    if (size > 0) {
        out[0] = '\0';
    }
    return tool_platform_port_hint(failure, device, group, out, size);
}

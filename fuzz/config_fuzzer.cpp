// libFuzzer target: the config.ini parser. Beyond not crashing (ASan, UBSan), it must read what
// the C library's scanf reads with "%lld%lld" from the same text, a number beyond an int ending
// the reading there.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly as long as the text, so that a read past its end is caught.
    size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<char[]> text(new char[length + 1]);
    std::memcpy(text.get(), data, length);
    text[length] = '\0';

    int32_t port = -7;
    int32_t baud = -7;
    int numbers = parse_config_text(text.get(), &port, &baud);

    long long a = 0;
    long long b = 0;
    int want = std::sscanf(text.get(), "%lld%lld", &a, &b);
    if (want == EOF) {
        want = 0;
    }
    if (want >= 1 && (a < INT_MIN || a > INT_MAX)) {
        want = 0;
    }
    if (want == 2 && (b < INT_MIN || b > INT_MAX)) {
        want = 1;
    }
    if (numbers != want || (want >= 1 && port != a) || (want == 2 && baud != b)) {
        std::fprintf(stderr, "parse_config_text read %d numbers (%d, %d), scanf %d (%lld, %lld)\n",
                     numbers, port, baud, want, a, b);
        std::abort();
    }
    return 0;
}

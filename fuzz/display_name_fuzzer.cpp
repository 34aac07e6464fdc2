// libFuzzer target: the display name of a restore path. Beyond not crashing (ASan, UBSan), the
// name must fit its 100 bytes and be the last non-empty component of the path cut to 253
// characters, split at '\' and '/', cut to 99 characters (the cut path itself when it has no
// component).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "save_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<char[]> path(new char[length + 1]);
    std::memcpy(path.get(), data, length);
    path[length] = '\0';
    // Exactly the 100 bytes the tool gives it, so that a write past them is caught.
    std::unique_ptr<char[]> out(new char[100]);
    std::memset(out.get(), 0x5A, 100);

    display_name(path.get(), out.get());

    std::string cut(path.get(), length < 253 ? length : 253);
    std::string last;
    std::string piece;
    for (char c : cut + '/') {
        if (c == '/' || c == '\\') {
            if (!piece.empty()) {
                last = piece;
            }
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    std::string want = (last.empty() ? cut : last).substr(0, 99);
    if (std::memchr(out.get(), '\0', 100) == nullptr || want != out.get()) {
        std::fprintf(stderr, "display_name gave \"%.100s\", want \"%s\"\n", out.get(),
                     want.c_str());
        std::abort();
    }
    return 0;
}

// libFuzzer target: the display name of a restore path. Beyond not crashing (ASan, UBSan), the
// name must fit its 100 bytes and be the last non-empty component of the path cut to 253
// characters, split at '\' and '/', cut to 99 characters (the cut path itself when it has no
// component). A cut never ends on the first bytes of a UTF-8 character: the character it would
// split is dropped whole (a byte that no UTF-8 lead byte comes before, within three, is cut as a
// plain byte).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "save_file.h"

namespace {

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// text cut to at most limit bytes, the way the display name cuts.
std::string cut_whole(const std::string& text, size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    size_t start = limit;
    while (start > 0 && limit - start < 3 && continuation(text[start])) {
        start--;
    }
    return text.substr(0, continuation(text[start]) ? limit : start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<char[]> path(new char[length + 1]);
    std::memcpy(path.get(), data, length);
    path[length] = '\0';
    // Exactly the 100 bytes the tool gives it, so that a write past them is caught.
    std::unique_ptr<char[]> out(new char[100]);
    std::memset(out.get(), 0x5A, 100);

    display_name(path.get(), out.get());

    std::string cut = cut_whole(std::string(path.get(), length), 253);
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
    std::string want = cut_whole(last.empty() ? cut : last, 99);
    if (std::memchr(out.get(), '\0', 100) == nullptr || want != out.get()) {
        std::fprintf(stderr, "display_name gave \"%.100s\", want \"%s\"\n", out.get(),
                     want.c_str());
        std::abort();
    }
    return 0;
}

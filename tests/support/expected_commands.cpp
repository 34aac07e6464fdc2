/*
 * Turns what the simulated box logged into plain lists and strings a test can compare, and builds
 * the expected lists to set against them.
 */
#include <algorithm>

#include "expected.h"
#include "tarsellbox.h"

Texts command_texts(const tbsim::TarsellBox& box) {
    Texts texts;
    for (const auto& c : box.commands()) {
        texts.push_back(c.text);
    }
    return texts;
}

// Starts at the first entry equal to from; with no such entry the result is empty.
Texts commands_from(const tbsim::TarsellBox& box, const std::string& from) {
    Texts all = command_texts(box);
    return Texts(std::find(all.begin(), all.end(), from), all.end());
}

Texts one_read() {
    // Gives 514 texts: two commands, 511 of "1" and a closing "0".
    Texts s{"A10000", "83"};
    s.insert(s.end(), 511, "1");
    s.push_back("0");
    return s;
}

Texts transfers(std::initializer_list<Texts> each) {
    Texts all;
    for (const Texts& t : each) {
        if (!all.empty()) {
            all.push_back("80");
        }
        all.insert(all.end(), t.begin(), t.end());
    }
    return all;
}

std::string written_bytes(const tbsim::TarsellBox& box) {
    std::string bytes;
    for (const auto& e : box.wire_log()) {
        if (e.dir == tbsim::Dir::HostToDevice) {
            bytes += static_cast<char>(e.byte);
        }
    }
    return bytes;
}

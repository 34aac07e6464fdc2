/*
 * Finds a test's output files by listing its working folder, and polls a box's log until its
 * traffic pauses.
 */
#include "tool_rig.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

std::vector<std::string> ToolRig::files(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        // Searching back from position 0 can match only at the start.
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(name);
        }
    }
    // Directory iteration order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

std::string ToolRig::only_backup() const {
    auto names = files("Wonderswan_");
    return names.size() == 1 ? names[0] : "";
}

void settle(const tbsim::TarsellBox& box) {
    size_t seen = box.wire_log().size();
    // One 20 ms interval without growth ends the wait; after 50, about 1 s, it returns even if
    // bytes still arrive.
    for (int i = 0; i < 50; i++) {
        usleep(20 * 1000);
        size_t now = box.wire_log().size();
        if (now == seen) {
            return;
        }
        seen = now;
    }
}

#include "tool_rig.h"

#include <algorithm>
#include <filesystem>

std::vector<std::string> ToolRig::files(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> command_texts(const tbsim::TarsellBox& box) {
    std::vector<std::string> texts;
    for (const auto& c : box.commands()) {
        texts.push_back(c.text);
    }
    return texts;
}

std::vector<std::string> commands_from(const tbsim::TarsellBox& box, const std::string& from) {
    auto all = command_texts(box);
    auto it = std::find(all.begin(), all.end(), from);
    return std::vector<std::string>(it, all.end());
}

std::vector<uint8_t> pattern_image(size_t size, uint32_t seed) {
    std::vector<uint8_t> image(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : image) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 11);
    }
    return image;
}

// ws_web_expected: what the web tests expect, printed from tests/support/expected.h, so that the
// page's console text is held against the very texts the console tools' tests use.
//
// usage: ws_web_expected WHAT [ARGS...]
//   start-up BOARD FIRMWARE          the start-up lines on the page's one port (COM port 1)
//   banner backup|restore|verify
//   backup-flow NAME                 a backup's lines after its start-up
//   restore-flow NAME KEPT           a restore's lines after its start-up, y answered
//   verify-match NAME                the verify's result lines for the cartridge's own save
//   verify-mismatch REPORT FILE      ... for a file the cartridge (--cartridge FILE2) differs from
//   reads-differ REPORT FIRST SECOND INCOMPLETE   a backup's reads-differ lines (the reads' files)
//   oversized ARG                    the restore's warning about a file larger than the save
//   not-a-save ARG                   the complaint about a folder given as ARG
//   web-port no-port|gone|busy|no-answer   the browser's words for a port that gave no device
//   earlier-save KEPT | slow-lead
//   crc FILE                         the CRC-32, 8 upper-case hex digits
//   luma-read GUARD                  a LUMA backup's first read after its 0x83, one command a line
//   pattern SEED SIZE                tests/support's pattern_image, raw bytes
//   one-read                         a plain read from its address command, one command a line
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "expected.h"

namespace {

Bytes read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void print_lines(const Texts& texts) {
    for (const std::string& t : texts) {
        std::printf("%s\n", t.c_str());
    }
}

std::string hex8(uint32_t crc) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(crc));
    return hex;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    const auto arg = [&](int i) { return std::string(i < argc ? argv[i] : ""); };
    std::string out;
    if (what == "start-up" && argc == 4) {
        // The port the user chose stands for the one config.ini names: nothing before the start-up.
        out = start_up_text(1, std::stoi(arg(2)), std::stoi(arg(3)));
    } else if (what == "banner" && argc == 3) {
        out = arg(2) == "backup"    ? kBackupBanner
              : arg(2) == "restore" ? kRestoreBanner
                                    : kVerifyBanner;
    } else if (what == "backup-flow" && argc == 3) {
        out = backup_flow_text(arg(2));
    } else if (what == "restore-flow" && argc == 4) {
        out = restore_flow_text(arg(2), arg(3));
    } else if (what == "verify-match" && argc == 4) {
        out = verify_match_result(arg(2),
                                  reference_crc32(first_bytes(read_file(argv[3]), kSaveSize)));
    } else if (what == "verify-mismatch" && argc == 5) {
        out = verify_mismatch_result(arg(2), reference_crc32(read_file(argv[4])), "cartridge",
                                     reference_crc32(restored_image(read_file(argv[3]))), "file");
    } else if (what == "reads-differ" && argc == 6) {
        out = backup_reads_differ_text(arg(2), reference_crc32(read_file(argv[3])),
                                       reference_crc32(read_file(argv[4])), arg(5));
    } else if (what == "oversized" && argc == 3) {
        out = oversized_file_warning(arg(2));
    } else if (what == "not-a-save" && argc == 3) {
        out = refused_file_text(arg(2), kNotASaveFile);
    } else if (what == "web-port" && argc == 3) {
        out = arg(2) == "no-port" ? kWebNoPort
              : arg(2) == "gone"  ? kWebPortGone
              : arg(2) == "busy"  ? kWebPortBusy
                                  : kWebNoAnswer;
    } else if (what == "earlier-save" && argc == 3) {
        out = earlier_save_line(arg(2));
    } else if (what == "slow-lead") {
        out = kSlowTransferLead;
    } else if (what == "crc" && argc == 3) {
        out = hex8(reference_crc32(read_file(argv[2]))) + "\n";
    } else if (what == "luma-read" && argc == 3) {
        Texts first{"83"};
        for (int chunk = 1; chunk <= 512; chunk++) {
            if (chunk < 512) {
                first.push_back("1");
            }
            const Texts led = led_commands_after(chunk, arg(2));
            first.insert(first.end(), led.begin(), led.end());
        }
        first.push_back("0");
        print_lines(first);
        return 0;
    } else if (what == "pattern" && argc == 4) {
        const Bytes image =
            pattern_image(std::stoul(arg(3)), static_cast<uint32_t>(std::stoul(arg(2))));
        std::fwrite(image.data(), 1, image.size(), stdout);
        return 0;
    } else if (what == "one-read") {
        print_lines(one_read());
        return 0;
    } else {
        std::fprintf(stderr, "ws_web_expected: unknown request %s\n", what.c_str());
        return 2;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

#include "rs232_callout.h"

#include <dirent.h>

#include <algorithm>

#include "rs232.h"

namespace {

constexpr char calloutPrefix[] = "cu.";
// Every Mac lists its Bluetooth serial services (cu.Bluetooth-Incoming-Port and one for each
// paired device) among its ports: none is a reader, and opening one can stall for seconds.
constexpr char bluetoothMark[] = "Bluetooth";

}  // namespace

std::vector<std::string> rs232_callout_devices(const char* folder) {
    // macOS names its ports after the adapter (cu.usbserial-XXXX), so the order of the names is
    // the only stable numbering there is.
    std::vector<std::string> found;
    if (DIR* dir = opendir(folder)) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.rfind(calloutPrefix, 0) == 0 && name.size() > sizeof calloutPrefix - 1 &&
                name.find(bluetoothMark) == std::string::npos) {
                found.push_back(name);
            }
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    if (found.size() > RS232_PORTNR) {
        found.resize(RS232_PORTNR);
    }
    for (std::string& name : found) {
        name.insert(0, folder);
    }
    return found;
}

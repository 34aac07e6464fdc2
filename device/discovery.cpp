// Device discovery: the saved port at both speeds, then a scan of every port at 1 000 000 (of none
// in the browser, which has one port).
#include "config.h"
#include "device_platform.h"
#include "link.h"
#include "protocol.h"
#include "rs232.h"

namespace {

bool probe(bool purge) {
    set_mode(CMD_STOP);
    if (purge) {
        RS232_flushRX(cport_nr);
    }
    return cart_mode_is_live(request_value(CMD_CART_MODE));
}

// A corrupt config.ini whose port (or the default one) still works is mended: left as it is, it
// would draw its complaint at every run.
uint8_t found_on_the_saved_port() {
    if (config_was_corrupt()) {
        write_config();
    }
    return 1;
}

}  // namespace

uint8_t com_test_port() {
    bdrate = LINK_BAUD_FIRST;
    if (com_open_port(cport_nr, LINK_BAUD_FIRST) == 0) {
        if (probe(true)) {
            return found_on_the_saved_port();
        }
        com_close_port(cport_nr);
        bdrate = LINK_BAUD_HIGH;
        if (com_open_port(cport_nr, LINK_BAUD_HIGH) == 0) {
            if (probe(true)) {
                return found_on_the_saved_port();
            }
            com_close_port(cport_nr);
        }
        bdrate = LINK_BAUD_FIRST;
    }
    const int scanned = device_platform_scanned_ports();
    for (int index = 0; index < scanned; index++) {
        if (com_open_port(index, bdrate) != 0) {
            continue;
        }
        cport_nr = index;
        if (probe(false)) {
            write_config();
            return 1;
        }
        com_close_port(index);
    }
    return 0;
}

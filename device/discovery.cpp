// Device discovery: the saved port at both speeds, then a scan of every port at 1 000 000.
#include "rs232.h"
#include "setup.h"

namespace {

bool probe(bool purge) {
    set_mode('0');
    if (purge) {
        RS232_flushRX(cport_nr);
    }
    uint8_t reply = request_value('C');
    return reply == 1 || reply == 2;
}

}  // namespace

uint8_t com_test_port() {
    bdrate = 1000000;
    if (com_open_port(cport_nr, 1000000) == 0) {
        if (probe(true)) {
            return 1;
        }
        com_close_port();
        bdrate = 1700000;
        if (com_open_port(cport_nr, 1700000) == 0) {
            if (probe(true)) {
                return 1;
            }
            com_close_port();
        }
        bdrate = 1000000;
    }
    for (int index = 0; index < RS232_PORTNR; index++) {
        if (com_open_port(index, bdrate) != 0) {
            continue;
        }
        cport_nr = index;
        if (probe(false)) {
            write_config();
            return 1;
        }
        com_close_port();
    }
    return 0;
}

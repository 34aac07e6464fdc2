// The shared device library, whole: configuration file, device discovery, key wait, progress bar,
// the TarsellBox command link (commands, queries, block transfers) and the LUMA board's LED
// indicator, each concern in a header of its own. Every function acts on the port cport_nr through
// the serial driver. Nothing here prints except read_config (its two complaints, on standard
// error), print_progress_percent (the bar) and the serial driver's own open messages.
#ifndef WS_DEVICE_SETUP_H
#define WS_DEVICE_SETUP_H

#include "chunk_io.h"
#include "config.h"
#include "console.h"
#include "link.h"
#include "protocol.h"
#include "transfer.h"

#endif

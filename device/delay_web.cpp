// The millisecond pause in the browser (delay_posix.cpp and delay_win32.cpp elsewhere). A tool in
// a page must not block: the bytes of the port reach it only between the page's tasks, so a pause
// yields to the page through its whole length (web/pause.js), in rounds of the event loop that the
// browser's clamped timers cannot time, and a reply that comes during the pause after a query is
// in for the first poll.
#include <emscripten.h>

#include "setup.h"

EM_ASYNC_JS(void, delay_web_pause, (int ms), { await Module.pause(ms); });

void delay_ms(uint16_t ms) {
    delay_web_pause(ms);
}

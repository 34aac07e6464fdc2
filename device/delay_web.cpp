// The millisecond pause in the browser (delay_posix.cpp and delay_win32.cpp elsewhere). A tool in
// a page must not block: the bytes of the port reach it only between the page's tasks. A timer
// cannot time the short pauses either, since the browser clamps nested timers to 4 ms and a
// 1 ms pause must end within 2 ms: the page's pause (web/pause.js) gives the event loop
// message-channel turns, each a few tens of microseconds, until the deadline on its monotonic
// clock has passed, and sleeps on a timer only through the bulk of a long pause.
#include <emscripten.h>

#include "setup.h"

EM_ASYNC_JS(void, delay_web_pause, (int ms), { await Module.pause(ms); });

void delay_ms(uint16_t ms) {
    delay_web_pause(ms);
}

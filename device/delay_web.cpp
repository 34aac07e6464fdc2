// The millisecond pause in the browser (delay_posix.cpp and delay_win32.cpp elsewhere). A tool in
// a page must not block: the bytes of the port reach it only between the page's tasks. A timer
// cannot time the short pauses either, since the browser clamps nested timers to 4 ms and a
// 1 ms pause must end within 2 ms. The page's pauses (web/pause.js) spin through a short pause
// on the monotonic clock, which the browser then cannot hold up with its own work, and yield
// through a long one.
#include <emscripten.h>

#include "setup.h"

EM_JS(int, delay_web_short, (int ms), { return Module.shortPause(ms) ? 1 : 0; });

EM_ASYNC_JS(void, delay_web_pause, (int ms), { await Module.pause(ms); });

void delay_ms(uint16_t ms) {
    if (!delay_web_short(ms)) {
        delay_web_pause(ms);
    }
}

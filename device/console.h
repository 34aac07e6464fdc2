// What the user sees and answers on the console while a tool runs: the key wait, the progress
// bar and its header, and the LUMA board's LED progress, which mirrors the bar on the device.
#ifndef WS_DEVICE_CONSOLE_H
#define WS_DEVICE_CONSOLE_H

#include <cstdint>

// First character of the next line of standard input (the rest of the line is dropped; a bare
// line end also consumes the following line), or EOF at end of input. Flushes standard output
// first so that a prompt is on screen before the wait.
int read_one_letter();

// --- Progress -----------------------------------------------------------------------------------

// Bytes per mark of the console bar (64 marks for a save) and per step of the LUMA board's LEDs.
constexpr uint32_t PROGRESS_STEP = 512;
constexpr uint32_t LED_STEP = 1170;

// Scale line of the console bar and the bracket that opens the bar beneath it, printed by each
// transfer before its first chunk (through printf: the %% show single signs).
#define PROGRESS_HEADER "[             25%%             50%%             75%%            100%%]\n["

// One "#" (flushed) when done is a non-zero multiple of step.
void print_progress_percent(uint32_t done, uint32_t step);

// One LED step when position has reached the next due position (code 90 only).
void led_progress_percent(uint32_t position, uint32_t step);
void luma_set_leds(uint32_t leds);
void luma_blink_led(uint8_t led);

// The LED indicator's state, all zero at start and never reset by the tools; kept by led.cpp.
struct LedCounters {
    uint32_t bytesReadPrevious;  // the position from which the next step is due
    uint32_t ledStatus;          // the LEDs lit so far
    uint8_t ledSegment;          // 0: the next step lights the left bank, 1: the right
    int32_t ledCountLeft;
    int32_t ledCountRight;
    uint8_t ledBlinking;  // the LED blinked last
    uint8_t ledProgress;  // steps made
};

// The one way to the counters from outside led.cpp: for the tests, which start every case from
// a board never stepped and look at where the steps left it.
LedCounters* led_counters();

#endif

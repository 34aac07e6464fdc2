// LED progress of the LUMA board (code 90): one LED per step, alternating banks of 14, and a blink
// on each of the first 27 steps.
#include "console.h"
#include "link.h"
#include "protocol.h"

const uint32_t LED_GUARD_VALUE = 0x2B7D3A9;

namespace {

LedCounters counters = {};

uint32_t mask_bit(int32_t bit) {
    return bit >= 0 && bit < 32 ? 1u << bit : 0;
}

}  // namespace

LedCounters* led_counters() {
    return &counters;
}

void luma_set_leds(uint32_t leds) {
    set_number(LED_GUARD_VALUE, CMD_LED_GUARD);
    delay_ms(5);
    set_number(leds, CMD_LED_MASK);
    delay_ms(5);
}

void luma_blink_led(uint8_t led) {
    set_number(LED_GUARD_VALUE, CMD_LED_GUARD);
    delay_ms(5);
    // 'B' and its LED number are one command to the firmware: a Ctrl+C stop byte between them
    // would be taken as the LED number.
    link_write_begin();
    set_mode(CMD_LED_BLINK);
    set_mode(led);
    link_write_end();
    delay_ms(5);
}

void led_progress_percent(uint32_t position, uint32_t step) {
    if (!board_is_luma(tarsellPcbVersion) || counters.bytesReadPrevious > position) {
        return;
    }
    counters.bytesReadPrevious += step;
    // The last step of a full transfer is the 15th left step: it sets bit 14, already lit by the
    // right bank. Bits past 31 do not exist; a caller that keeps stepping only stops adding LEDs.
    if (counters.ledSegment == 0) {
        counters.ledStatus |= mask_bit(counters.ledCountLeft);
        counters.ledSegment = 1;
        counters.ledCountLeft++;
    } else {
        counters.ledSegment = 0;
        counters.ledStatus |= mask_bit(14 + counters.ledCountRight);
        counters.ledCountRight++;
    }
    luma_set_leds(counters.ledStatus);
    counters.ledBlinking = counters.ledBlinking > 14
                               ? static_cast<uint8_t>(counters.ledBlinking - 13)
                               : static_cast<uint8_t>(counters.ledBlinking + 14);
    if (counters.ledProgress <= 26) {
        luma_blink_led(counters.ledBlinking);
    }
    counters.ledProgress++;
}

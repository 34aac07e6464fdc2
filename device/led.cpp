// LED progress of the LUMA board (code 90): one LED per step, alternating banks of 14, and a blink
// on each of the first 27 steps.
#include "setup.h"

uint32_t bytesReadPrevious = 0;
uint32_t ledStatus = 0;
uint8_t ledSegment = 0;
int32_t ledCountLeft = 0;
int32_t ledCountRight = 0;
uint8_t ledBlinking = 0;
uint8_t ledProgress = 0;

const uint32_t LED_GUARD_VALUE = 0x2B7D3A9;

namespace {

uint32_t mask_bit(int32_t bit) {
    return bit >= 0 && bit < 32 ? 1u << bit : 0;
}

}  // namespace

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
    if (!board_is_luma(tarsellPcbVersion) || bytesReadPrevious > position) {
        return;
    }
    bytesReadPrevious += step;
    // The last step of a full transfer is the 15th left step: it sets bit 14, already lit by the
    // right bank. Bits past 31 do not exist; a caller that keeps stepping only stops adding LEDs.
    if (ledSegment == 0) {
        ledStatus |= mask_bit(ledCountLeft);
        ledSegment = 1;
        ledCountLeft++;
    } else {
        ledSegment = 0;
        ledStatus |= mask_bit(14 + ledCountRight);
        ledCountRight++;
    }
    luma_set_leds(ledStatus);
    ledBlinking = ledBlinking > 14 ? static_cast<uint8_t>(ledBlinking - 13)
                                   : static_cast<uint8_t>(ledBlinking + 14);
    if (ledProgress <= 26) {
        luma_blink_led(ledBlinking);
    }
    ledProgress++;
}

#include "media/CPacketLossConcealer.h"

#include <spandsp.h>

#include <algorithm>

struct CPacketLossConcealer::State {
    plc_state_t plc;
};

CPacketLossConcealer::CPacketLossConcealer() : m_state(std::make_unique<State>()) { plc_init(&m_state->plc); }

CPacketLossConcealer::~CPacketLossConcealer() = default;

void CPacketLossConcealer::Received(int16_t* samples, int count) {
    if (count > 0) plc_rx(&m_state->plc, samples, count);
}

void CPacketLossConcealer::Fill(int16_t* samples, int count) {
    if (count <= 0) return;
    plc_state_t& plc = m_state->plc;
    // At the start of a loss spandsp puts its history ring in order with an
    // overlapping memcpy (spandsp 0.0.6's normalise_history); the same
    // rotation done here first, safely, leaves it nothing to do.
    if (plc.missing_samples == 0 && plc.buf_ptr > 0 && plc.buf_ptr < PLC_HISTORY_LEN) {
        std::rotate(plc.history, plc.history + plc.buf_ptr, plc.history + PLC_HISTORY_LEN);
        plc.buf_ptr = 0;
    }
    plc_fillin(&plc, samples, count);
}

void CPacketLossConcealer::Reset() { plc_init(&m_state->plc); }

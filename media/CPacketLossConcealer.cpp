#include "media/CPacketLossConcealer.h"

#include <spandsp.h>

struct CPacketLossConcealer::State {
    plc_state_t plc;
};

CPacketLossConcealer::CPacketLossConcealer() : m_state(std::make_unique<State>()) { plc_init(&m_state->plc); }

CPacketLossConcealer::~CPacketLossConcealer() = default;

void CPacketLossConcealer::Received(int16_t* samples, int count) {
    if (count > 0) plc_rx(&m_state->plc, samples, count);
}

void CPacketLossConcealer::Fill(int16_t* samples, int count) {
    if (count > 0) plc_fillin(&m_state->plc, samples, count);
}

void CPacketLossConcealer::Reset() { plc_init(&m_state->plc); }

// Parse and print of a typical INVITE with SDP through CSIPPacket, beside
// plain libosip2 parse + print of the same text (the floor set by the parser).

#include <benchmark/benchmark.h>

#include <fstream>
#include <osipparser2/osip_parser.h>
#include <sstream>
#include <string>

#include "sip/CSIPPacket.h"
#include "sip/KivOsipArena.h"
#include "sip/KivSipUri.h"

namespace {
// The file is read once, on the first call. Both benchmarks call this before their loop, so the
// disk access is not timed.
const std::string& Invite() {
    static const std::string text = [] {
        std::ifstream in(KIVSIP_TEST_DATA "/sip/invite-sdp.sip", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }();
    return text;
}

void BM_PacketParseAndPrint(benchmark::State& state) {
    const std::string& text = Invite();
    for (auto _ : state) {
        // A new packet per pass, so its construction and destruction are part of the measured
        // cost.
        CSIPPacket packet;
        if (!packet.Parse(text.data(), static_cast<int>(text.size()))) state.SkipWithError("parse failed");
        CKivString out;
        if (!packet.Serialize(out)) state.SkipWithError("print failed");
        benchmark::DoNotOptimize(out.GetBuffer());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketParseAndPrint);

// The osip allocators are global to the process, so this benchmark swaps them out before its loop
// and has to put them back before another benchmark runs.
void BM_BaselineOsipParseAndPrint(benchmark::State& state) {
    kivsip::InitParser();
    osip_set_allocators(nullptr, nullptr, nullptr);  // plain libosip2 on the C library's heap
    const std::string& text = Invite();
    for (auto _ : state) {
        osip_message_t* message = nullptr;
        osip_message_init(&message);
        if (osip_message_parse(message, text.data(), text.size()) != 0) state.SkipWithError("parse failed");
        char* out = nullptr;
        size_t length = 0;
        // libosip2 may hand back a cached text of the message; this marks it as changed, so the
        // next call really prints it.
        osip_message_force_update(message);
        if (osip_message_to_str(message, &out, &length) != 0) state.SkipWithError("print failed");
        benchmark::DoNotOptimize(out);
        osip_free(out);
        osip_message_free(message);
    }
    state.SetItemsProcessed(state.iterations());
    // Only after the last message is freed, so that each block is released by the allocator it
    // came from.
    kivsip::InstallOsipAllocators();
}
BENCHMARK(BM_BaselineOsipParseAndPrint);
}  // namespace

BENCHMARK_MAIN();

// Received video payloads: any bytes cut into packets (two bytes of length,
// one of flags: bit 0 the marker, bits 1-7 a sequence step) are given to the
// VP8 descriptor parser and the depacketiser; every frame that comes out goes
// through the key-frame size check that guards the decoder.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/CCodecVP8.h"
#include "video/CDePacketRFC7741.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CDePacketRFC7741 depacketiser;
    uint16_t sequence = 0;
    size_t at = 0;
    while (at + 3 <= size) {
        size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        uint8_t flags = data[at + 2];
        at += 3;
        if (length > size - at) length = size - at;
        CVp8Descriptor descriptor;
        kivvp8::ParseDescriptor(data + at, static_cast<int>(length), descriptor);
        if (descriptor.headerBytes > static_cast<int>(length)) __builtin_trap();
        sequence = static_cast<uint16_t>(sequence + (flags >> 1));
        std::vector<unsigned char> frame;
        if (depacketiser.Insert(sequence, flags & 1, data + at, static_cast<int>(length), frame)) {
            if (frame.empty() || frame.size() > CDePacketRFC7741::kMaxFrameBytes) __builtin_trap();
            int width = 0, height = 0;
            if (kivvideo::KeyframeSize(frame.data(), static_cast<int>(frame.size()), width, height) &&
                (width > 16383 || height > 16383))
                __builtin_trap();
        }
        at += length;
    }
    return 0;
}

/*
 * Writes the file in one pass: a global header, then for each packet a record header followed by a
 * frame whose lengths and IPv4 checksum are worked out from the RTP size.
 */
#pragma once
// A pcap file of RTP packets for sipp's play_pcap_audio: Ethernet, IPv4 and
// UDP headers around each packet, timed as given.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

struct PcapRtp {
    double at;  // seconds from the start
    std::vector<unsigned char> rtp;
};

inline void WriteRtpPcap(const std::string& path, const std::vector<PcapRtp>& packets) {
    std::ofstream out(path, std::ios::binary);
    // u32 and u16 write in the host's byte order, which readers learn from the magic number; the
    // network headers below are big-endian and so are set byte by byte.
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    u32(0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(1);  // Ethernet
    for (const PcapRtp& p : packets) {
        std::vector<unsigned char> frame(14 + 20 + 8, 0);
        frame[12] = 0x08;  // IPv4
        unsigned char* ip = &frame[14];
        // A 172-byte RTP packet gives 20 + 8 + 172 = 200, stored as 0x00 0xC8.
        size_t ipLength = 20 + 8 + p.rtp.size();
        ip[0] = 0x45;
        ip[2] = static_cast<unsigned char>(ipLength >> 8);
        ip[3] = static_cast<unsigned char>(ipLength);
        ip[8] = 64;
        ip[9] = 17;  // UDP
        const unsigned char address[4] = {127, 0, 0, 1};
        for (int i = 0; i < 4; ++i) ip[12 + i] = ip[16 + i] = address[i];
        // The checksum bytes must still be zero while the header is summed.
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<unsigned char>(~sum >> 8);
        ip[11] = static_cast<unsigned char>(~sum);
        unsigned char* udp = &frame[34];
        // The UDP checksum stays zero, which over IPv4 means that none was computed.
        size_t udpLength = 8 + p.rtp.size();
        udp[0] = udp[2] = 0x1F;  // ports 8000
        udp[1] = udp[3] = 0x40;
        udp[4] = static_cast<unsigned char>(udpLength >> 8);
        udp[5] = static_cast<unsigned char>(udpLength);
        frame.insert(frame.end(), p.rtp.begin(), p.rtp.end());
        u32(static_cast<uint32_t>(p.at));
        // An at of 1.5 is stored as 1 second and 500000 microseconds.
        u32(static_cast<uint32_t>((p.at - static_cast<uint32_t>(p.at)) * 1e6));
        u32(static_cast<uint32_t>(frame.size()));
        u32(static_cast<uint32_t>(frame.size()));
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
}

#pragma once
// FFmpeg's own iLBC decoder (libavcodec "ilbc") as the judge in tests: a raw
// stream with its "#!iLBC20" / "#!iLBC30" header in, 16-bit samples out.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// stream: the header line followed by whole frames; empty when ffmpeg fails.
inline std::vector<short> FfmpegIlbcDecode(const std::string& stream) {
    std::string in = "/tmp/kivsip-ilbc-" + std::to_string(getpid()) + ".lbc", out = in + ".raw";
    std::ofstream(in, std::ios::binary) << stream;
    std::string command = "ffmpeg -loglevel error -y -f ilbc -i " + in + " -f s16le -acodec pcm_s16le " + out;
    std::vector<short> samples;
    if (std::system(command.c_str()) == 0) {
        std::ifstream raw(out, std::ios::binary);
        for (short s; raw.read(reinterpret_cast<char*>(&s), 2);) samples.push_back(s);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return samples;
}

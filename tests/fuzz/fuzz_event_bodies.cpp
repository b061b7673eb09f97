// Any bytes as the bodies of NOTIFYs and MESSAGEs: the dialog-info reader, the
// lamp's body rules, the charset conversion, CPIM and IMDN.

#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/CBusyLampSIP.h"
#include "sip/CDialogInfo.h"
#include "sip/KivCharset.h"
#include "sip/KivCpim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    if (auto info = kivsip::ParseDialogInfo(body.data(), body.size()))
        for (const CDialogInfo::Dialog& d : info->dialogs)
            if (d.state.size() > body.size()) __builtin_trap();  // no entity expanded into the text
    CBusyLampSIP::StatusOfBody(body.c_str(), size % 2 == 0);
    // The first line, if short, names a charset for the rest.
    size_t newline = body.find('\n');
    std::string type = "text/plain;charset=" + (newline != std::string::npos && newline < 40 ? body.substr(0, newline) : "");
    if (auto text = kivsip::TextToUtf8(body, type.c_str()))
        if (!kivsip::IsValidUtf8(*text)) __builtin_trap();
    if (auto cpim = kivsip::ParseCpim(body))
        if (cpim->body.size() > body.size()) __builtin_trap();
    if (auto report = kivsip::ParseImdn(body))
        if (report->messageId.empty() || report->messageId.size() > body.size()) __builtin_trap();
    return 0;
}

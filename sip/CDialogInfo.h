#pragma once
// An RFC 4235 dialog-info document, read through libxml2: its version, full
// or partial state, and each dialog's id and state. Documents with a DTD are
// refused (a dialog-info never needs one, and its entities could expand).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct CDialogInfo {
    struct Dialog {
        std::string id;
        std::string state;  // lower case: "trying", "early", "confirmed", "terminated"...
    };
    bool full = true;
    int64_t version = -1;  // -1: not given
    std::vector<Dialog> dialogs;
};

namespace kivsip {
// Nothing when the body is not a well-formed dialog-info document.
std::optional<CDialogInfo> ParseDialogInfo(const char* body, size_t size);
}  // namespace kivsip

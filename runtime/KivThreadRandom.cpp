#include "runtime/KivThreadRandom.h"

#include <memory>

namespace {
thread_local std::unique_ptr<std::mt19937> t_random;
}  // namespace

std::mt19937& kivsys::ThreadRandom() {
    if (!t_random) t_random = std::make_unique<std::mt19937>(std::random_device{}());
    return *t_random;
}

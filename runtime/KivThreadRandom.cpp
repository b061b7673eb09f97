#include "runtime/KivThreadRandom.h"

#include <memory>

namespace {
thread_local std::unique_ptr<std::mt19937> t_random;
thread_local std::unique_ptr<std::mt19937_64> t_random64;
}  // namespace

std::mt19937& kivsys::ThreadRandom() {
    if (!t_random) t_random = std::make_unique<std::mt19937>(std::random_device{}());
    return *t_random;
}

std::mt19937_64& kivsys::ThreadRandom64() {
    if (!t_random64) t_random64 = std::make_unique<std::mt19937_64>(std::random_device{}());
    return *t_random64;
}

#pragma once
// The calling thread's pseudo-random generator, seeded once from the system's
// entropy at its first use on the thread. It lives on the heap: it is 5 KB,
// and the library's thread-local block has to stay small enough for the
// initial-exec variables (runtime/KivFastTls.h).

#include <random>

namespace kivsys {
std::mt19937& ThreadRandom();
}  // namespace kivsys

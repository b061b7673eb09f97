#pragma once
// The calling thread's pseudo-random generators, each seeded once from the
// system's entropy at its first use on the thread. They live on the heap: a
// generator is 2.5 to 5 KB, and the library's thread-local block has to stay
// small enough for the initial-exec variables (runtime/KivFastTls.h).

#include <random>

namespace kivsys {
std::mt19937& ThreadRandom();
std::mt19937_64& ThreadRandom64();
}  // namespace kivsys

#pragma once
// For the few thread-locals read on every string and every libosip2
// allocation. A shared library's thread-locals are reached through a call to
// __tls_get_addr by default; the initial-exec model reads them at a fixed
// offset from the thread pointer instead.
// Once one variable uses it, the library's whole thread-local block must fit
// the static TLS space glibc keeps for libraries loaded later with dlopen
// (512 bytes by default; the Python module loads us that way, and its test
// fails to import when the block outgrows it). So large per-thread state is
// held through a thread-local pointer, never as a thread-local object.
#define KIV_FAST_TLS __attribute__((tls_model("initial-exec")))

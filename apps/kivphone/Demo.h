#pragma once
// kivphone --demo: two engines on this machine call each other (no network,
// server or sound card needed), print what happens, and check it. 0 when
// every step happened.

int RunDemo();

#pragma once

#include "runtime/CKivString.h"

// The fixed message of an error code; "Unknown Error: N" for codes outside the table.
CKivString ErrorText(int code);

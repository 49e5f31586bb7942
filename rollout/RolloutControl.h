// The control front end: one request to a running launcher daemon (-host
// with a control option), its answer printed.
#pragma once

#include "KVXList.h"

// The exit code: 0 when an answer came back, else 1.
int RunControlRequest(const KVXListValKVXUnicodeString& args);

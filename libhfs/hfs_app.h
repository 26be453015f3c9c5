// Application glue of the HFS Plus engine.
#pragma once

#include <string>

// The four newest records of the calling thread's error ring, newest first,
// each as "file:line (from caller):\n(code) message\n"; the localized "None"
// when the ring is empty.
std::string hfs_error_trace_string();

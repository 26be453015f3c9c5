// Application glue of the HFS Plus engine.
#pragma once

#include <string>

struct cache;

// The four newest records of the calling thread's error ring, newest first,
// each as "file:line (from caller):\n(code) message\n"; the localized "None"
// when the ring is empty.
std::string hfs_error_trace_string();

// The application's look-up of an external journal device, which the map
// controller installs: (partition UUID text, cache option bits) -> the
// partition's cache, or null.  cache_for_partition_uuid answers through it,
// and answers null while none is installed.  Answers the previous one.
using hfs_journal_device_lookup_fn = cache *(*)(const char *uuid, int bits);
hfs_journal_device_lookup_fn hfs_set_journal_device_lookup(hfs_journal_device_lookup_fn lookup);

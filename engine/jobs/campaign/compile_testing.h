#pragma once
// Test and benchmark view of the compile's process-wide caches.

namespace jobs::campaign {

// How many times the catalogue folder was listed or a block page opened
// since the process started.
int _catalogue_reads();

}  // namespace jobs::campaign

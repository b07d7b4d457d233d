#pragma once
// Test and benchmark view of the compile's process-wide caches.

namespace server::services::campaign {

// How many times the catalogue folder was listed or a block page opened
// since the process started.
int _catalogue_reads();

}  // namespace server::services::campaign

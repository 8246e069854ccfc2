#pragma once
// The one way a test reaches past the log pipeline's interface: a program installs its pipeline
// once and keeps it until it exits, but a test program installs one per case. Defined in the
// base library beside the pipeline it removes; shipped code never calls it.

namespace mewlark::log {

// Removes the process-wide pipeline after writing what it holds, so the next case may install its own.
void uninstall_for_tests();

}  // namespace mewlark::log

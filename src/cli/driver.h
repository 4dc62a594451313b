#ifndef ORVANEL_CLI_DRIVER_H
#define ORVANEL_CLI_DRIVER_H

#include "options.h"

namespace orvanel {

// Runs the removal the options ask for: one INPUT into OUTPUT (with its side
// outputs), or a batch of inputs into a folder. Each input is its own error
// boundary: its failure is reported against the file (exit status 1 at the
// end) and the batch goes on; a UsageError or a stop signal
// (zRemovalCancelled) ends the whole run and is the caller's to report.
// Returns the exit status. Each file is run by the file flow (file_flow.h);
// this is the scheduling around it and what the tool prints of it.
int runTool(const Options& options);

}  // namespace orvanel

#endif

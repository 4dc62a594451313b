#ifndef ORVANEL_CLI_STOP_SIGNALS_H
#define ORVANEL_CLI_STOP_SIGNALS_H

namespace orvanel {

// Stopping on SIGINT, SIGTERM and SIGHUP. The signals are blocked in every
// thread (the engine's threads inherit the mask) and taken by one thread of
// our own with sigwait, so that what is done about them runs as ordinary
// code, never in the middle of creating or renaming a temporary file: the
// table of temporary files is locked for those.
//
// During the removal a signal only asks it to stop: the sink tells the
// engine, the engine throws zRemovalCancelled before its next sweep, and
// the tool unwinds (removing its temporary files, clearing the progress
// bar) and then ends by the signal itself. At any other time, or at a
// second signal, the temporary files are removed at once and the tool
// ends by the signal. Either way the exit status is that of a process
// killed by the signal (a shell shows 130, 143 or 129), no partial or
// temporary file is left, and every existing file is as it was, but for
// the outputs of the files a batch had already finished.
void startStopWatcher();  // before any other thread exists

// The signal that asked for a stop, or 0.
int stopSignal();

// Around a removal: while it runs, a signal only asks it to stop (the
// progress sink passes the request on to the engine). endRemoval throws
// zRemovalCancelled when a signal came as the removal ended (or failed),
// so that it still stops the run. Several removals may run at once, each
// between its own pair.
void beginRemoval();
void endRemoval();

// Ends the process as the signal's default action would.
[[noreturn]] void endBySignal(int sig);

}  // namespace orvanel

#endif

// orvanel: removes specular highlights from colour image files.
//
//   orvanel [options] INPUT OUTPUT
//   orvanel [options] -o DIR INPUT...
//
// The flow and its one error boundary; the parts are options.* (the command
// line and --help), driver.* (one input or a batch over the file flow of
// src/fileflow), progress.* (the bar) and stop_signals.* (SIGINT, SIGTERM
// and SIGHUP).
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>

#include "driver.h"
#include "failure.h"
#include "options.h"
#include "stop_signals.h"
#include "zHighlightRemoval.h"

#ifndef ORVANEL_VERSION
#define ORVANEL_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    using namespace orvanel;
    // A reader of standard output that goes away makes the write fail
    // (EPIPE) rather than kill the tool: its temporary files are then
    // removed and every output left as it was.
    ::signal(SIGPIPE, SIG_IGN);
    startStopWatcher();
    try {
        Options o = parseArguments(argc, argv);
        if (o.help) {
            printHelp();
            return 0;
        }
        if (o.version) {
            std::printf("orvanel %s\n", ORVANEL_VERSION);
            return 0;
        }
        return runTool(o);
    } catch (const zRemovalCancelled&) {
        // Everything of the file in hand has been unwound: its temporary
        // files are gone and the bar is cleared.
        std::fflush(stdout);
        endBySignal(stopSignal() != 0 ? stopSignal() : SIGINT);
    } catch (const JobError& e) {
        // A UsageError, or a job the file flow refuses as the command line
        // describes it (an output's extension, a depth): a usage error too.
        std::fprintf(stderr, "orvanel: error: %s\n%sTry 'orvanel --help' for more information.\n", e.what(), kUsage);
        return 2;
    } catch (...) {
        // Anything outside a file's own boundary (memory exhausted while
        // reading the command line, say).
        std::string file = "orvanel";
        std::string reason = failureReason(std::current_exception(), file);
        std::fprintf(stderr, "orvanel: error: %s: %s\n", file.c_str(), reason.c_str());
        return 1;
    }
}

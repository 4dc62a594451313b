#ifndef ORVANEL_ZENGINES_H
#define ORVANEL_ZENGINES_H

#include <string>
#include <vector>

#include "zHighlightRemoval.h"

// The removal engines a build offers, by name, for front ends that let the
// user choose (command-line tool, Python binding). Every engine gives the
// literal engine's result bit for bit; they differ only in speed.
//
//   "fast"       zFastRemoveHighlights: cached measures, sparse relabelling
//                and wavefront sweeps on several threads (the default)
//   "reference"  the literal engine, zHighlightRemoval: every step as the
//                method states it; the oracle of the tests
//
// zEngineDefault() names the fastest engine of the build.
std::vector<std::string> zEngineNames();
std::string zEngineDefault();
bool zEngineKnown(const std::string& name);

// The hardware threads this process may run on: those of its CPU affinity
// (taskset, a container's cpuset, a job scheduler's binding), which
// std::thread::hardware_concurrency does not see; the machine's when the
// system will not say; at least 1. More threads than these only wait for
// one another, so every front end caps a thread count it is given here.
int zUsableThreads();

// Runs the removal of `src` into `diffuse` with the named engine on up to
// `threads` threads (0: the count that pays for the image's size,
// zFastAutomaticThreads in zFastRemoval.h; engines that do not use threads
// ignore it). Throws std::invalid_argument for an unknown engine name.
void zRunEngine(const std::string& name, int threads, zGrid& src, zGrid& diffuse, zRemovalSink& sink);

#endif

// A stand-in for Octave's octave/quit.h, for the Octave flavour of the fake
// host (ORVANEL_FAKE_OCTAVE): only what the gateway uses, behaving as
// Octave's does. A signal handler sets octave_signal_caught; octave_quit()
// clears it, handles what was caught and, for Ctrl-C, throws
// octave::interrupt_exception. The fake "catches" signals when its test
// says so (fake::raiseSignalAt).
#ifndef ORVANEL_FAKE_OCTAVE_QUIT_H
#define ORVANEL_FAKE_OCTAVE_QUIT_H

#include <csignal>
#include <exception>

namespace octave {
class interrupt_exception : public std::exception {
public:
    const char* what() const noexcept override { return "interrupt exception"; }
};
}  // namespace octave

extern volatile std::sig_atomic_t octave_signal_caught;
void octave_quit();

#endif

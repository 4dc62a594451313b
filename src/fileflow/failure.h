#ifndef ORVANEL_FILEFLOW_FAILURE_H
#define ORVANEL_FILEFLOW_FAILURE_H

#include <exception>
#include <string>

namespace orvanel {

// The one place that turns whatever stopped the work on a file into the
// reason a front end reports (the tool prints it, process_file raises it):
// a bad image, a file that could not be read or
// written, memory running out, or a failed check inside the core.
// `file` is set to the file the failure concerns when the exception names
// one (an output that could not be written), and left alone otherwise.
std::string failureReason(const std::exception_ptr& failure, std::string& file);

}  // namespace orvanel

#endif

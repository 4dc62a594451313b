// The Python module orvanel._orvanel_files: one image file to another, as
// the command-line tool does it.
//
// It does not copy the tool's flow: it runs it. The keyword options become
// the tool's own command line (parseArguments), and runTool reads the file
// with the tool's readers, runs the removal and writes the outputs with the
// tool's writers, each to a temporary file renamed into place once
// complete. So `orvanel.process_file(src, dst, **options)` and
// `orvanel SRC DST` with the same options give the same bytes by
// construction. A failure is raised with the very reason the tool prints.
//
// The GIL is released while the file is processed. Ctrl-C stops it as a
// stop signal stops the tool: the flow asks a SignalPoll between the
// removal's sweeps and, without fail, before it puts the outputs in place
// (a Ctrl-C while the file is read or written is seen there), and unwinds
// with its temporary files removed; the call then raises what Python's
// signal handler raised (KeyboardInterrupt by default).
#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <vector>

#include "driver.h"
#include "failure.h"
#include "options.h"
#include "signal_poll.h"
#include "zHighlightRemoval.h"  // zRemovalCancelled

namespace py = pybind11;

namespace {

// The tool's options that make sense for one file from Python, by their
// keyword (the long option's name with '_' for '-'). The rest (messages,
// the bar, batches, standard input and output) belong to the shell.
const char* const kOptions[] = {"engine",   "threads",       "depth",    "quality",
                                "float_range", "specular_free", "specular", "no_clobber"};

std::string optionName(const std::string& keyword) {
    std::string name = "--" + keyword;
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

// Raises `type` with a message that may hold file names: their bytes are
// decoded as os.fsdecode does (surrogate escapes for what is not UTF-8),
// so that a name that is not UTF-8 is shown, not a decoding error.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text != nullptr) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw py::error_already_set();
}

bool known(const std::string& keyword) {
    for (const char* k : kOptions)
        if (keyword == k) return true;
    return false;
}

void processFile(const py::bytes& srcName, const py::bytes& dstName, const py::kwargs& options) {
    const std::string src = srcName, dst = dstName;
    std::vector<std::string> args = {"orvanel", "-q"};
    for (const auto& item : options) {
        const std::string keyword = py::str(item.first);
        if (!known(keyword)) {
            std::string list;
            for (const char* k : kOptions) list += (list.empty() ? "" : ", ") + std::string(k);
            throw py::type_error("process_file() got an unexpected keyword argument '" + keyword + "' (options: " +
                                 list + ")");
        }
        const py::handle value = item.second;
        if (value.is_none() || (PyBool_Check(value.ptr()) && value.ptr() == Py_False)) continue;
        if (PyBool_Check(value.ptr())) {
            args.push_back(optionName(keyword));
            continue;
        }
        // File names come as the file system's bytes (process_file's
        // os.fsencode), other values as their text.
        args.push_back(optionName(keyword) + "=" +
                       (PyBytes_Check(value.ptr()) ? value.cast<std::string>() : std::string(py::str(value))));
    }
    // "--": names that begin with '-' are files, as the tool takes them after it.
    args.insert(args.end(), {"--", src, dst});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);

    orvanel::Options o;
    try {
        o = orvanel::parseArguments(static_cast<int>(argv.size()), argv.data());
    } catch (const orvanel::UsageError& e) {
        raise(PyExc_ValueError, e.what());
    }
    if (o.positional.size() != 2 || src == "-" || dst == "-")
        raise(PyExc_ValueError, "process_file needs two file names (not - for standard input or output)");
    o.throwFailures = true;
    orvanel_python::SignalPoll poll;
    o.stopRequested = [&poll](bool often) { return often ? poll.stopRequested() : poll.stopRequestedNow(); };
    std::exception_ptr failure;
    int status = 0;
    {
        py::gil_scoped_release nogil;
        try {
            status = orvanel::runTool(o);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const orvanel::UsageError& e) {
            raise(PyExc_ValueError, e.what());
        } catch (const zRemovalCancelled&) {
            if (poll.raised()) std::rethrow_exception(poll.raised());
            throw std::runtime_error(src + ": internal error: the tool's flow stopped without being asked to");
        } catch (...) {
        }
        // The file and reason the tool would print after "orvanel: error: ".
        std::string file = src;
        const std::string reason = orvanel::failureReason(failure, file);
        raise(PyExc_OSError, file + ": " + reason);
    }
    if (status != 0) throw std::runtime_error(src + ": the tool's flow ended with status " + std::to_string(status));
}

}  // namespace

PYBIND11_MODULE(_orvanel_files, m) {
    m.doc() = "The compiled part of orvanel.process_file.";
    m.def("process_file", &processFile, py::arg("src"), py::arg("dst"),
          "process_file(src, dst, **options): see orvanel.process_file.");
}

// The Python module orvanel._orvanel_files: one image file to another, as
// the command-line tool does it.
//
// It does not copy the tool's flow: it runs the same one, the file flow of
// src/fileflow. The keyword options become a typed FileJob directly (no
// command line, no parser); processFile reads the file with the image
// library's readers, runs the removal and writes the outputs with its
// writers, each to a temporary file renamed into place once complete. So
// `orvanel.process_file(src, dst, **options)` and `orvanel SRC DST` with
// the same options give the same bytes by construction. A refused option
// raises ValueError in the words the tool uses for it, and a failure of the
// file raises OSError with the very reason the tool prints.
//
// The GIL is released while the file is processed. Ctrl-C stops it as a
// stop signal stops the tool: the flow asks a SignalPoll between the
// removal's sweeps and, without fail, before it puts the outputs in place
// (a Ctrl-C while the file is read or written is seen there), and unwinds
// with its temporary files removed; the call then raises what Python's
// signal handler raised (KeyboardInterrupt by default).
#include <pybind11/pybind11.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "file_flow.h"
#include "signal_poll.h"
#include "zEngines.h"
#include "zHighlightRemoval.h"  // zRemovalCancelled

namespace py = pybind11;

namespace {

// The tool's options that make sense for one file from Python, by their
// keyword (the long option's name with '_' for '-'). The rest (messages,
// the bar, batches, standard input and output) belong to the shell.
const char* const kOptions[] = {"engine",      "threads",       "depth",    "quality",
                                "float_range", "specular_free", "specular", "no_clobber"};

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

// The tool's spelling of an option, for messages in its words.
std::string optionName(const std::string& keyword) {
    std::string name = "--" + keyword;
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

// A value as the tool would have been given it: its text (16 and "16" are
// one value); file names come as the file system's bytes (process_file's
// os.fsencode).
std::string valueText(const py::handle& value) {
    if (PyBytes_Check(value.ptr())) return value.cast<std::string>();
    return py::str(value);
}

// A whole number from `low` to `high`, as the tool takes one.
int wholeValue(const std::string& keyword, const std::string& text, int low, int high, const std::string& expected) {
    int v = 0;
    bool good = !text.empty() && text.size() <= 9;
    for (char c : text) {
        if (c < '0' || c > '9') good = false;
        else v = v * 10 + (c - '0');
    }
    if (!good || v < low || v > high)
        raise(PyExc_ValueError, optionName(keyword) + " needs " + expected + ", not \"" + text + "\"");
    return v;
}

// What the keyword options set besides the outputs.
struct Settings {
    orvanel::FileJob job;
    bool haveDepth = false;
    orvanel::Depth depth = orvanel::Depth::U8;
    int quality = orvanel::kQualityNotGiven;
    std::string specularFree, specular;
};

void apply(Settings& s, const std::string& keyword, const py::handle& value) {
    // None or False leaves an option out; True turns a flag on.
    if (value.is_none() || value.ptr() == Py_False) return;
    const bool flag = value.ptr() == Py_True;
    if (keyword == "no_clobber") {
        if (!flag) raise(PyExc_ValueError, "--no-clobber takes no value");
        s.job.noClobber = true;
        return;
    }
    if (flag) raise(PyExc_ValueError, optionName(keyword) + " needs a value");
    const std::string text = valueText(value);
    if (keyword == "engine") {
        if (!zEngineKnown(text)) {
            std::string known;
            for (const std::string& n : zEngineNames()) known += (known.empty() ? "" : ", ") + n;
            raise(PyExc_ValueError, "unknown engine \"" + text + "\" (available: " + known + ")");
        }
        s.job.engine = text;
    } else if (keyword == "threads") {
        s.job.threads = wholeValue(keyword, text, 0, 999999999, "a whole number of at least 0");
    } else if (keyword == "depth") {
        if (text == "8") s.depth = orvanel::Depth::U8;
        else if (text == "16") s.depth = orvanel::Depth::U16;
        else if (text == "float") s.depth = orvanel::Depth::Float;
        else raise(PyExc_ValueError, "--depth must be 8, 16 or float, not \"" + text + "\"");
        s.haveDepth = true;
    } else if (keyword == "quality") {
        s.quality = wholeValue(keyword, text, 1, 100, "a whole number from 1 to 100");
    } else if (keyword == "float_range") {
        if (text == "1") s.job.floatRange = 1;
        else if (text == "255") s.job.floatRange = 255;
        else raise(PyExc_ValueError, "--float-range must be 1 or 255, not \"" + text + "\"");
    } else {
        std::string& name = keyword == "specular_free" ? s.specularFree : s.specular;
        name = text;
        if (name.empty()) raise(PyExc_ValueError, optionName(keyword) + " needs a file name");
    }
}

// The tool's reports as process_file gives them: the warnings on standard
// error as the tool prints them, the failure kept to be raised, Ctrl-C
// through the SignalPoll.
class PythonControl : public orvanel::FileControl {
public:
    explicit PythonControl(orvanel_python::SignalPoll& poll) : poll_(poll) {}

    bool stopRequested(bool often) override { return often ? poll_.stopRequested() : poll_.stopRequestedNow(); }

    void warning(const std::string& file, const std::string& what) override {
        std::fprintf(stderr, "orvanel: warning: %s: %s\n", file.c_str(), what.c_str());
    }

    void failed(const std::string& file, const std::string& reason) override { failure = file + ": " + reason; }

    std::string failure;  // "FILE: reason", as the tool prints it after "orvanel: error: "

private:
    orvanel_python::SignalPoll& poll_;
};

// True when the outputs were written, False when no_clobber kept an
// existing one (nothing done); a failure raises.
bool processFile(const py::bytes& srcName, const py::bytes& dstName, const py::kwargs& options) {
    const std::string src = srcName, dst = dstName;
    Settings s;
    for (const auto& item : options) {
        const std::string keyword = py::str(item.first);
        bool known = false;
        for (const char* k : kOptions) known = known || keyword == k;
        if (!known) {
            std::string list;
            for (const char* k : kOptions) list += (list.empty() ? "" : ", ") + std::string(k);
            throw py::type_error("process_file() got an unexpected keyword argument '" + keyword +
                                 "' (options: " + list + ")");
        }
        apply(s, keyword, item.second);
    }
    if (src == "-" || dst == "-")
        raise(PyExc_ValueError, "process_file needs two file names (not - for standard input or output)");
    orvanel::FileJob& job = s.job;
    job.input = src;
    try {
        job.outputs.push_back(orvanel::plannedOutput(dst, orvanel::Content::Diffuse, s.haveDepth, s.depth, s.quality));
        if (!s.specularFree.empty())
            job.outputs.push_back(orvanel::plannedOutput(s.specularFree, orvanel::Content::SpecularFree, s.haveDepth,
                                                         s.depth, s.quality));
        if (!s.specular.empty())
            job.outputs.push_back(
                orvanel::plannedOutput(s.specular, orvanel::Content::Specular, s.haveDepth, s.depth, s.quality));
        orvanel::checkOutputsDistinct(job.outputs);
    } catch (const orvanel::JobError& e) {
        raise(PyExc_ValueError, e.what());
    }

    orvanel_python::SignalPoll poll;
    PythonControl control(poll);
    std::exception_ptr failure;
    orvanel::FileOutcome outcome = orvanel::FileOutcome::Failed;
    {
        py::gil_scoped_release nogil;
        try {
            outcome = orvanel::processFile(job, control);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const orvanel::JobError& e) {
            raise(PyExc_ValueError, e.what());
        } catch (const zRemovalCancelled&) {
            if (poll.raised()) std::rethrow_exception(poll.raised());
            throw std::runtime_error(src + ": internal error: the file flow stopped without being asked to");
        }
    }
    if (!control.failure.empty()) raise(PyExc_OSError, control.failure);
    return outcome == orvanel::FileOutcome::Done;
}

}  // namespace

PYBIND11_MODULE(_orvanel_files, m) {
    m.doc() = "The compiled part of orvanel.process_file.";
    m.def("process_file", &processFile, py::arg("src"), py::arg("dst"),
          "process_file(src, dst, **options) -> bool: see orvanel.process_file.");
}

// The Python module orvanel._orvanel: highlight removal on NumPy arrays.
//
// Samples reach the core's 0-255 grid through the core's one conversion
// (zImageView.h), exactly as the command-line tool puts them there (8-bit
// as they are, 16-bit as v / 257 in single precision, floats as given, or
// times 255 in single precision for floats on 0-1), so a NumPy result and
// the tool's PFM output of the same image are the same bits; an integer
// result is rounded by the core's rule, which the tool's 8-bit and 16-bit
// writers use. Nothing is printed and no file is written.
//
// The package's own functions (orvanel/__init__.py) wrap these: they
// take array-likes, have a signature Python can inspect, and turn the
// all-dark flag each of these returns beside its array into a warning
// pointed at the caller's line.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "signal_poll.h"
#include "zAllDark.h"
#include "zEngines.h"
#include "zHighlightRemoval.h"
#include "zImageView.h"

// The project's version, given by the build (CMake and setup.py both read
// it from the top-level CMakeLists.txt).
#ifndef ORVANEL_VERSION
#error "ORVANEL_VERSION must be defined to the project version, as a string literal"
#endif

namespace py = pybind11;

namespace {

// The trace, the per-pass progress and the specular-free image all go
// nowhere: a library call must not print, and must not leave
// "specular_free.ppm" in whatever folder the interpreter happens to be in.
class SilentSink : public zRemovalSink {
public:
    void zTrace(const char*) override {}
    void zPassDone(int, int) override {}
    void zSpecularFree(zGrid&) override {}
};

// The silent sink of a removal that Ctrl-C can stop (see SignalPoll).
class InterruptibleSink : public SilentSink {
public:
    bool zCancelRequested() override { return poll_.stopRequested(); }

    // What a signal handler raised, or null. Released with the GIL held.
    const std::exception_ptr& raised() const { return poll_.raised(); }

private:
    orvanel_python::SignalPoll poll_;
};

// A validated input array and the view of it the core reads.
struct Samples {
    py::array array;  // keeps the memory alive while the GIL is released
    zImageView view;
    int rows = 0;
    int cols = 0;
};

std::string typeName(const py::handle& obj) { return py::str(py::type::handle_of(obj).attr("__qualname__")); }

std::string shapeText(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (i > 0) s += ", ";
        s += std::to_string(a.shape(i));
    }
    if (a.ndim() == 1) s += ",";
    return s + ")";
}

bool machineIsLittleEndian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

Samples validateImage(const py::object& image) {
    if (!py::isinstance<py::array>(image))
        throw py::type_error("image must be a numpy.ndarray of shape (H, W, 3) or (H, W, 4), not " + typeName(image));
    Samples in;
    in.array = py::reinterpret_borrow<py::array>(image);
    const py::dtype dt = in.array.dtype();
    const char kind = dt.kind();
    const py::ssize_t size = dt.itemsize();
    // 16-bit samples by the 16-bit rule (white 65535), the others on the
    // grid's own 0-255 scale (doubles rounded to the nearest float, as the
    // MEX function narrows its doubles).
    zSampleType type = zSampleType::Uint8;
    float white = 255.0f;
    if (kind == 'u' && size == 1) {
        type = zSampleType::Uint8;
    } else if (kind == 'u' && size == 2) {
        type = zSampleType::Uint16;
        white = 65535.0f;
    } else if (kind == 'f' && size == 4) {
        type = zSampleType::Float;
    } else if (kind == 'f' && size == 8) {
        type = zSampleType::Double;
    } else {
        throw py::type_error("image must have dtype uint8, uint16, float32 or float64, not " +
                             std::string(py::str(static_cast<const py::handle&>(dt))));
    }
    const char order = dt.byteorder();

    if (in.array.ndim() != 3 || (in.array.shape(2) != 3 && in.array.shape(2) != 4))
        throw py::value_error("image must have shape (H, W, 3) or (H, W, 4), not " + shapeText(in.array));
    const py::ssize_t rows = in.array.shape(0), cols = in.array.shape(1);
    if (rows == 0 || cols == 0)
        throw py::value_error("image must have at least one pixel, not shape " + shapeText(in.array));
    // The core counts pixels, and samples (three per pixel), in a signed
    // 32-bit int: the same limit as the command-line tool's. Compared by
    // division so that the product itself cannot overflow.
    const unsigned long long limit = static_cast<unsigned long long>(INT_MAX) / 3;
    const auto h = static_cast<unsigned long long>(rows), w = static_cast<unsigned long long>(cols);
    if (w > limit || h > limit / w)
        throw py::value_error("image is too large (" + std::to_string(h) + " x " + std::to_string(w) +
                              " pixels): at most " + std::to_string(limit) + " pixels can be processed");
    // The view counts strides in samples. A stride that is not a whole
    // number of samples (a field of a packed record array) is read from a
    // copy with the same values instead.
    if (in.array.strides(0) % size != 0 || in.array.strides(1) % size != 0 || in.array.strides(2) % size != 0)
        in.array = py::module_::import("numpy").attr("ascontiguousarray")(in.array);
    in.rows = static_cast<int>(rows);
    in.cols = static_cast<int>(cols);
    in.view.data = const_cast<void*>(in.array.data());
    in.view.type = type;
    in.view.rows = in.rows;
    in.view.cols = in.cols;
    in.view.rowStride = in.array.strides(0) / size;
    in.view.colStride = in.array.strides(1) / size;
    in.view.channelStride = in.array.strides(2) / size;
    in.view.white = white;
    in.view.swapped = (order == '<' && !machineIsLittleEndian()) || (order == '>' && machineIsLittleEndian());
    return in;
}

std::string engineName(const py::object& engine) {
    std::string known;
    for (const std::string& n : zEngineNames()) known += (known.empty() ? "" : ", ") + n;
    if (engine.is_none()) return zEngineDefault();
    if (!py::isinstance<py::str>(engine))
        throw py::type_error("engine must be a str (one of: " + known + ") or None, not " + typeName(engine));
    const std::string name = engine.cast<std::string>();
    if (!zEngineKnown(name)) throw py::value_error("unknown engine \"" + name + "\" (available: " + known + ")");
    return name;
}

// An int (anything with __index__) that is not a bool: its value in `n`,
// or `overflow` set as PyLong_AsLongLongAndOverflow sets it.
bool wholeNumber(const py::object& obj, long long& n, int& overflow) {
    PyObject* index = PyBool_Check(obj.ptr()) ? nullptr : PyNumber_Index(obj.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        return false;
    }
    const py::object value = py::reinterpret_steal<py::object>(index);
    overflow = 0;
    n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0 && n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return true;
}

// The value that stands for white in a float image and its float result:
// 255 (samples on the grid's own scale) or 1 (on 0-1, as other tools and
// skimage.img_as_float hold them). An integer image has its own scale, so
// 1 with one is a mistake about the image, refused.
float valueRange(const py::object& range, const Samples& in) {
    long long n = 0;
    int overflow = 0;
    if (!wholeNumber(range, n, overflow))
        throw py::type_error("value_range must be an int, 1 or 255, not " + typeName(range));
    if (overflow != 0 || (n != 1 && n != 255))
        throw py::value_error("value_range must be 1 (float samples on 0-1) or 255 (on 0-255), not " +
                              std::string(py::str(range)));
    if (n == 1 && (in.view.type == zSampleType::Uint8 || in.view.type == zSampleType::Uint16))
        throw py::value_error(
            std::string("value_range=1 is for a float image on a 0-1 scale; a ") +
            (in.view.type == zSampleType::Uint8 ? "uint8 image is on 0-255" : "uint16 image is on 0-65535") +
            " (leave value_range at 255)");
    return static_cast<float>(n);
}

// The result's sample type: None is float32; else whatever numpy.dtype
// makes of it, which must be float32, uint8 or uint16 in this machine's
// byte order.
zSampleType outputType(const py::object& dtype) {
    const char* expected = "out_dtype must be None, numpy.float32, numpy.uint8 or numpy.uint16";
    if (dtype.is_none()) return zSampleType::Float;
    py::object dt;
    try {
        dt = py::module_::import("numpy").attr("dtype")(dtype);
    } catch (py::error_already_set&) {
        throw py::type_error(std::string(expected) + ", not " + std::string(py::repr(dtype)));
    }
    const std::string name = py::str(dt.attr("name"));
    const std::string order = py::str(dt.attr("byteorder"));
    if (order == "=" || order == "|") {
        if (name == "float32") return zSampleType::Float;
        if (name == "uint8") return zSampleType::Uint8;
        if (name == "uint16") return zSampleType::Uint16;
    }
    if (order == "=" || order == "|") throw py::value_error(std::string(expected) + ", not " + name);
    throw py::value_error(std::string(expected) + ", not " + std::string(py::str(dt.attr("str"))) +
                          " (not this machine's byte order)");
}

int threadCount(const py::object& threads) {
    // Any integer (int, numpy.int64: whatever has __index__), but not a
    // bool: threads=True is a mistake, not a count.
    long long n = 0;
    int overflow = 0;
    if (!wholeNumber(threads, n, overflow))
        throw py::type_error("threads must be an int of at least 0, not " + typeName(threads));
    if (overflow < 0 || (overflow == 0 && n < 0))
        throw py::value_error(
            "threads must be at least 0 (0: as many as the cores and the image size make worth it), not " +
            std::string(py::str(threads)));
    if (overflow > 0 || n > INT_MAX)
        throw py::value_error("threads must be at most " + std::to_string(INT_MAX) + ", not " +
                              std::string(py::str(threads)));
    // More threads than the CPUs this process may use only wait for one
    // another: capped silently (the result does not depend on the count).
    const int usable = zUsableThreads();
    return n > usable ? usable : static_cast<int>(n);
}

// Rethrows a failure of the work done without the GIL as the Python
// exception a caller can act on. Called with the GIL held. A removal its
// sink stopped raises what the sink kept: the exception a signal handler
// raised.
[[noreturn]] void raiseFailure(const std::exception_ptr& failure, const Samples& in, const std::exception_ptr& kept) {
    const std::string size = std::to_string(in.rows) + " x " + std::to_string(in.cols);
    try {
        std::rethrow_exception(failure);
    } catch (const zRemovalCancelled&) {
        if (kept) std::rethrow_exception(kept);
        throw std::runtime_error("internal error in the highlight removal: it stopped without being asked to");
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, ("not enough memory to process a " + size + " image").c_str());
        throw py::error_already_set();
    } catch (const zAssertionError& e) {
        // A failed check inside the core: a fault of this library, not of the call.
        throw std::runtime_error(std::string("internal error in the highlight removal: ") + e.what());
    }
}

// How a result leaves the grid: its sample type and, for float32, the
// value of white (255, or 1 to divide by 255 in single precision).
struct Output {
    zSampleType type = zSampleType::Float;
    float white = 255.0f;
};

// A new C-ordered (H, W, 3) array holding the grid's colours: float32, or
// uint8 and uint16 rounded by the core's rule (zByteFromGrid,
// zWordFromGrid). A plain copy, quick beside the removal: done with the GIL
// held.
template <typename T>
py::array toArray(const zGrid& grid, zSampleType type, float white) {
    py::array_t<T> out(
        {static_cast<py::ssize_t>(grid.maxY), static_cast<py::ssize_t>(grid.maxX), static_cast<py::ssize_t>(3)});
    zGridToView(grid, zInterleavedView(out.mutable_data(), type, grid.maxY, grid.maxX, 3, white));
    return std::move(out);
}

py::array toArray(const zGrid& grid, const Output& output) {
    switch (output.type) {
        case zSampleType::Uint8:
            return toArray<std::uint8_t>(grid, zSampleType::Uint8, 255.0f);
        case zSampleType::Uint16:
            return toArray<std::uint16_t>(grid, zSampleType::Uint16, 65535.0f);
        default:
            break;
    }
    return toArray<float>(grid, zSampleType::Float, output.white);
}

// Fills a grid from the samples and hands it to `work`, which writes the
// result grid, all without the GIL; the input grid is released before the
// result array is made. Failures are raised once the GIL is back; `kept`
// is the exception a stopped removal raises (see InterruptibleSink).
// Returns the result array and whether every pixel of the input was dark
// (the result then being the input itself).
template <typename Work>
py::tuple runWithoutGil(const Samples& in, const Output& output, Work work, const std::exception_ptr& kept = nullptr) {
    zGrid result;
    std::exception_ptr failure;
    bool allDark = false;
    {
        py::gil_scoped_release nogil;
        try {
            zGrid src;
            // Only the colours: a fourth channel (alpha) is not read.
            zGridFromView(in.view, src);
            work(src, result);
            allDark = zAllDark(src);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) raiseFailure(failure, in, kept);
    return py::make_tuple(toArray(result, output), allDark);
}

py::tuple removeHighlights(const py::object& image, const py::object& engine, const py::object& threads,
                           const py::object& range, const py::object& dtype) {
    Samples in = validateImage(image);
    const std::string name = engineName(engine);
    const int count = threadCount(threads);
    Output output;
    output.white = valueRange(range, in);
    output.type = outputType(dtype);
    if (in.view.type == zSampleType::Float || in.view.type == zSampleType::Double) in.view.white = output.white;
    InterruptibleSink sink;
    return runWithoutGil(
        in, output, [&](zGrid& src, zGrid& diffuse) { zRunEngine(name, count, src, diffuse, sink); }, sink.raised());
}

py::tuple specularFree(const py::object& image) {
    const Samples in = validateImage(image);
    // The stage every engine starts with, and the image the tool's
    // --specular-free writes.
    return runWithoutGil(in, Output(), [](zGrid& src, zGrid& sf) { zSpecularFreeImage(src, sf); });
}

// Values on the 0-255 scale (float32 or float64, any shape and layout)
// as the tool's 8-bit or 16-bit files hold them: a new C-ordered array of
// the same shape. float64 is first rounded to float32, as the removal
// takes it.
template <typename T, T (*Rule)(float)>
py::array roundTo(const py::object& values, const char* function) {
    if (!py::isinstance<py::array>(values))
        throw py::type_error(std::string(function) + ": values must be a numpy.ndarray, not " + typeName(values));
    const py::array a = py::reinterpret_borrow<py::array>(values);
    const py::dtype dt = a.dtype();
    if (dt.kind() != 'f' || (dt.itemsize() != 4 && dt.itemsize() != 8))
        throw py::type_error(std::string(function) + ": values must have dtype float32 or float64, not " +
                             std::string(py::str(static_cast<const py::handle&>(dt))));
    const auto in = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!in) throw py::error_already_set();
    std::vector<py::ssize_t> shape(in.shape(), in.shape() + in.ndim());
    py::array_t<T> out(shape);
    const float* from = in.data();
    T* to = out.mutable_data();
    for (py::ssize_t i = 0; i < in.size(); ++i) to[i] = Rule(from[i]);
    return std::move(out);
}

}  // namespace

PYBIND11_MODULE(_orvanel, m) {
    m.doc() = "The compiled part of orvanel: use orvanel.remove_highlights and orvanel.specular_free.";
    m.attr("__version__") = ORVANEL_VERSION;

    // The checks and messages of both are the package's: the wrappers in
    // orvanel/__init__.py pass their arguments on unchanged (an array-like
    // made an array first), and document them.
    m.def("remove_highlights", &removeHighlights, py::arg("image"), py::kw_only(), py::arg("engine") = py::none(),
          py::arg("threads") = 0, py::arg("value_range") = 255, py::arg("out_dtype") = py::none(),
          "remove_highlights(image, *, engine=None, threads=0, value_range=255, out_dtype=None) -> (diffuse, "
          "all_dark): see orvanel.remove_highlights.");
    m.def("specular_free", &specularFree, py::arg("image"),
          "specular_free(image) -> (specular_free, all_dark): see orvanel.specular_free.");
    m.def(
        "to_uint8", [](const py::object& v) { return roundTo<std::uint8_t, zByteFromGrid>(v, "to_uint8"); },
        py::arg("values"), "to_uint8(values) -> uint8 array: see orvanel.to_uint8.");
    m.def(
        "to_uint16", [](const py::object& v) { return roundTo<std::uint16_t, zWordFromGrid>(v, "to_uint16"); },
        py::arg("values"), "to_uint16(values) -> uint16 array: see orvanel.to_uint16.");
}

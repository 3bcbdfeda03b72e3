// Bindings of the inversion into distributions of decay times (src/distribution):
// NumPy arrays in and out, the numerical work with the interpreter lock released.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine_bindings.hpp"
#include "quandrel_distribution.hpp"

namespace quandrel::engine_bindings {
namespace {

namespace qd = quandrel::distribution;
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Exposes three functions to Python: invert_distributions, distribution_kernel and
// distribution_range. Each one turns its NumPy inputs into a qd::KernelSetup or a RealVector, and
// make_setup checks the penalty name first. The inversion and kernel calls then run with the
// interpreter lock released. Their flat result vectors are copied into new NumPy arrays. Every
// error is a ValueError prefixed with the function's qualified name, which each binding passes
// down to the qd routines as `where`. register_distribution binds the functions and also publishes
// the status codes and grid constants as module attributes.
constexpr const char* kInvertName = "quandrel._engine.invert_distributions";
constexpr const char* kKernelName = "quandrel._engine.distribution_kernel";
constexpr const char* kRangeName = "quandrel._engine.distribution_range";

constexpr const char* kInvertDoc =
    "Non-negative Tikhonov-regularised inversion of each row of data (signals x samples) onto the\n"
    "decay times, lambda chosen per signal by criterion ('chi2', 'gcv', 'lcurve' or 'given' with\n"
    "lambda_). Returns a dict of arrays: spectra (signals x grid), background, lambda, chi2,\n"
    "chi2_min, penalty, dof, corner, status (and curves: a list of dicts when keep_curves).";
constexpr const char* kKernelDoc =
    "Kernel matrix (samples x grid points, +1 background column last): exp(-t/tau) at point samples,\n"
    "its mean over each bin when binned.";
constexpr const char* kRangeDoc =
    "(lo, hi): the decay times the sampling resolves, from the first spacing to 4 x the last time\n"
    "(to the last time with a background column).";

// pybind11 turns py::value_error into a Python ValueError, so a bad argument reaches the caller as
// "quandrel._engine.<function>: <message>".
[[noreturn]] void fail(const char* where, const std::string& what) {
    throw py::value_error(std::string(where) + ": " + what);
}

// Only the rank is checked here, because the Array type has already been forced to C-contiguous
// double. The values are copied, so the returned vector does not depend on the NumPy buffer
// staying alive.
qd::RealVector to_vector(const Array& a, const char* where, const char* name) {
    if (a.ndim() != 1) fail(where, std::string(name) + " must be one-dimensional");
    return qd::RealVector(a.data(), a.data() + a.size());
}

// The result is a freshly allocated array of the given shape, filled by a raw memcpy. v.size()
// must equal the product of shape. An empty vector copies nothing.
template <class T>
py::array_t<T> array_of(const std::vector<T>& v, std::vector<py::ssize_t> shape) {
    py::array_t<T> a(shape);
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

// Both inputs are copied into owned vectors. The penalty string must be exactly "identity" or
// "smooth"; any other value, including a different case, raises.
qd::KernelSetup make_setup(const Array& times, const Array& decay_times, bool binned, bool background,
                         const std::string& penalty, const char* where) {
    qd::KernelSetup setup;
    setup.times = to_vector(times, where, "times");
    setup.decay_times = to_vector(decay_times, where, "decay_times");
    setup.binned = binned;
    setup.background = background;
    if (penalty == "identity") {
        setup.penalty = qd::Penalty::identity;
    } else if (penalty == "smooth") {
        setup.penalty = qd::Penalty::smooth;
    } else {
        fail(where, "penalty must be 'identity' or 'smooth', got '" + penalty + "'");
    }
    return setup;
}

// Validates the arguments and builds the setup and options. It runs qd::invert_signals with the
// lock released, then repackages each per-signal result as a NumPy array in one dict.
py::dict invert_binding(const Array& data, const Array& times, const Array& decay_times, bool binned,
                        bool background, const std::string& penalty, const std::string& criterion, double lambda,
                        double chi2_factor, const std::optional<Array>& weights, std::int32_t max_iterations,
                        bool keep_curves, std::size_t threads) {
    const char* where = kInvertName;
    const qd::KernelSetup setup = make_setup(times, decay_times, binned, background, penalty, where);
    qd::Options options;
    if (criterion == "chi2") {
        options.criterion = qd::Criterion::chi2;
    } else if (criterion == "gcv") {
        options.criterion = qd::Criterion::gcv;
    } else if (criterion == "lcurve") {
        options.criterion = qd::Criterion::lcurve;
    } else if (criterion == "given") {
        options.criterion = qd::Criterion::given;
    } else {
        fail(where, "criterion must be 'chi2', 'gcv', 'lcurve' or 'given', got '" + criterion + "'");
    }
    options.lambda = lambda;
    options.chi2_factor = chi2_factor;
    options.max_iterations = max_iterations;
    options.keep_curves = keep_curves;
    options.threads = threads;
    // The data shape is checked only after the setup and criterion, so a bad penalty or criterion
    // is reported before a bad data shape.
    if (data.ndim() != 2) fail(where, "data must have shape (signals, samples)");
    qd::SignalData signals;
    // The engine gets raw pointers into the argument buffers, not copies. The argument casters
    // keep those buffers alive until this function returns, which covers the released-lock call.
    signals.values = data.data();
    signals.signals = static_cast<std::size_t>(data.shape(0));
    signals.samples = static_cast<std::size_t>(data.shape(1));
    if (weights) {
        const Array& w = *weights;
        // A 1-D weights array is one row shared by all signals, and a 2-D array gives each signal
        // its own row. For data of shape (3, 100), weights of shape (100,) give weight_rows 1,
        // shape (3, 100) gives 3, and shape (100, 3) raises.
        if (w.ndim() == 1 && static_cast<std::size_t>(w.shape(0)) == signals.samples) {
            signals.weight_rows = 1;
        } else if (w.ndim() == 2 && static_cast<std::size_t>(w.shape(0)) == signals.signals &&
                   static_cast<std::size_t>(w.shape(1)) == signals.samples) {
            signals.weight_rows = signals.signals;
        } else {
            fail(where, "weights must have shape (samples,) or (signals, samples)");
        }
        signals.weights = w.data();
    }
    qd::Results r;
    {
        // No Python object is touched inside this block. The engine works only on the copied setup
        // and the raw pointers.
        py::gil_scoped_release release;
        r = qd::invert_signals(setup, signals, options, where);
    }
    // Output shapes come from the engine's result counts, so the spectra array is signals x
    // grid_points as the engine reports them.
    const auto s = static_cast<py::ssize_t>(r.signals);
    const auto m = static_cast<py::ssize_t>(r.grid_points);
    py::dict out;
    out["spectra"] = array_of(r.spectra, {s, m});
    out["background"] = array_of(r.background, {s});
    out["lambda"] = array_of(r.lambda, {s});
    out["chi2"] = array_of(r.chi2, {s});
    out["chi2_min"] = array_of(r.chi2_min, {s});
    out["penalty"] = array_of(r.penalty, {s});
    out["dof"] = array_of(r.dof, {s});
    // corner is converted to a bool array and status is narrowed to int8 element by element. The
    // int8 codes compare equal to the DISTRIBUTION_* module constants.
    py::array_t<bool> corner({s});
    py::array_t<std::int8_t> status({s});
    for (py::ssize_t i = 0; i < s; ++i) {
        corner.mutable_at(i) = r.corner[static_cast<std::size_t>(i)] != 0;
        status.mutable_at(i) = static_cast<std::int8_t>(r.status[static_cast<std::size_t>(i)]);
    }
    out["corner"] = corner;
    out["status"] = status;
    // Curves are only returned when keep_curves is set. Each curve's four arrays share the length
    // of its lambda vector.
    if (keep_curves) {
        py::list curves;
        for (const qd::Curve& c : r.curves) {
            py::dict d;
            const auto k = static_cast<py::ssize_t>(c.lambda.size());
            d["lambda"] = array_of(c.lambda, {k});
            d["chi2"] = array_of(c.chi2, {k});
            d["penalty"] = array_of(c.penalty, {k});
            d["criterion"] = array_of(c.criterion, {k});
            curves.append(d);
        }
        out["curves"] = curves;
    }
    return out;
}

// Builds the design matrix for the given sampling. It is laid out row-major as samples x columns,
// with the optional background column last.
py::array_t<double> kernel_binding(const Array& times, const Array& decay_times, bool binned, bool background) {
    const char* where = kKernelName;
    // The kernel does not take a penalty, so "identity" is passed only so that make_setup's parse
    // succeeds.
    const qd::KernelSetup setup = make_setup(times, decay_times, binned, background, "identity", where);
    qd::RealVector k;
    {
        py::gil_scoped_release release;
        k = qd::kernel_matrix(setup, where);
    }
    const auto n = static_cast<py::ssize_t>(setup.times.size());
    // With 50 times, 100 decay times and a background, the result has shape (50, 101).
    const auto cols = static_cast<py::ssize_t>(setup.decay_times.size() + (background ? 1 : 0));
    return array_of(k, {n, cols});
}

// Unlike the other two bindings, this one keeps the interpreter lock during the call.
py::tuple range_binding(const Array& times, bool background) {
    const qd::GridRange r = qd::default_range(to_vector(times, kRangeName, "times"), background, kRangeName);
    return py::make_tuple(r.lo, r.hi);
}

}  // namespace

void register_distribution(py::module_& m) {
    // The keyword is "lambda_" because "lambda" is a reserved word in Python. Everything after
    // "decay_times" is keyword-only.
    m.def("invert_distributions", &invert_binding, kInvertDoc, py::arg("data"), py::arg("times"),
          py::arg("decay_times"), py::kw_only(), py::arg("binned") = false, py::arg("background") = false,
          py::arg("penalty") = "identity", py::arg("criterion") = "chi2", py::arg("lambda_") = 0.0,
          py::arg("chi2_factor") = qd::kDefaultChi2Factor, py::arg("weights") = py::none(),
          py::arg("max_iterations") = 0, py::arg("keep_curves") = false, py::arg("threads") = 0);
    m.def("distribution_kernel", &kernel_binding, kKernelDoc, py::arg("times"), py::arg("decay_times"), py::kw_only(),
          py::arg("binned") = false, py::arg("background") = false);
    m.def("distribution_range", &range_binding, kRangeDoc, py::arg("times"), py::kw_only(),
          py::arg("background") = false);
    // Status codes of invert_distributions()["status"], and the grid's default size.
    m.attr("DISTRIBUTION_OK") = static_cast<int>(qd::Status::ok);
    m.attr("DISTRIBUTION_NON_FINITE") = static_cast<int>(qd::Status::non_finite);
    m.attr("DISTRIBUTION_NO_SIGNAL") = static_cast<int>(qd::Status::no_signal);
    m.attr("DISTRIBUTION_NOT_CONVERGED") = static_cast<int>(qd::Status::not_converged);
    // The grid size and minimum corner curvature come straight from qd, so Python code can match
    // the engine's defaults.
    m.attr("DISTRIBUTION_GRID_POINTS") = qd::kDefaultGridPoints;
    m.attr("DISTRIBUTION_MIN_CORNER_CURVATURE") = qd::kMinCornerCurvature;
}

}  // namespace quandrel::engine_bindings

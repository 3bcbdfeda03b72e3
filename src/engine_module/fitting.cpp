// Bindings of the fitting engine (src/engine): NumPy arrays in and out, the
// numerical work with the interpreter lock released.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "engine_bindings.hpp"
#include "quandrel_engine.hpp"

namespace quandrel::engine_bindings {
namespace {

namespace qe = quandrel::engine;
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using qe::RealVector;

// Exposes the decay-fitting engine to Python as fit_decays, evaluate, basis and project. Each
// binding first builds a qe::DecayModel with make_model. evaluate, basis and project then call the
// engine with the interpreter lock released. fit_decays also checks the window, rate and weight
// shapes, and runs the engine on a worker thread through run_interruptible so that Ctrl-C can
// cancel it. It returns a FitRecord built by make_fit_record. register_fitting binds the functions
// and publishes the status codes and STATUS_NAMES.
constexpr const char* kFitDecaysName = "quandrel._engine.fit_decays";
constexpr const char* kEvaluateName = "quandrel._engine.evaluate";
constexpr const char* kBasisName = "quandrel._engine.basis";
constexpr const char* kProjectName = "quandrel._engine.project";

constexpr const char* kFitDecaysDoc =
    "Fit sums of exponential decays to each row of data (pixels x samples), or to all rows with shared\n"
    "rates (shared=True). Returns a FitRecord (its fields documented there). window=(first, stop): only\n"
    "samples first..stop-1 are fitted (objective, chi2, dof); the model, and an IRF's convolution, run\n"
    "over every sample.\n"
    "nonnegative=True (Poisson noise): amplitudes and a fitted background kept >= 0; at_bound flags\n"
    "the pixels where one ended at 0.";
constexpr const char* kEvaluateDoc = "Model values at the sample times for rates, amplitudes and background.";
constexpr const char* kProjectDoc =
    "Amplitudes, background and weighted residual sum of squares of one decay for fixed rates "
    "(the linear solve of the fit alone, to screen starting rates).";
constexpr const char* kBasisDoc =
    "Basis columns of the model and their derivatives in the rates and the IRF shift, each (samples, K).";

// Every message is prefixed with the qualified function name, and pybind11 raises it as a Python
// ValueError.
[[noreturn]] void fail(const char* where, const std::string& what) {
    throw py::value_error(std::string(where) + ": " + what);
}

// The values are copied, so the model owns its times, IRF and rates independently of the NumPy
// inputs.
RealVector to_vector(const Array& a, const char* where, const char* name) {
    if (a.ndim() != 1) fail(where, std::string(name) + " must be one-dimensional");
    return RealVector(a.data(), a.data() + a.size());
}

// Without an IRF, model.irf keeps its default value. Background and window settings are left to
// the caller.
qe::DecayModel make_model(const Array& times, bool binned, const std::optional<Array>& irf, double shift,
                          const char* where) {
    qe::DecayModel model;
    model.times = to_vector(times, where, "times");
    model.binned = binned;
    if (irf) model.irf = to_vector(*irf, where, "irf");
    model.shift = shift;
    return model;
}

// Only "fixed" reads `value`, which it stores in the model. For "none" and "fit" the value is
// ignored. Because fail never returns, no return is needed after it.
qe::Background parse_background(const std::string& name, double value, qe::DecayModel& model, const char* where) {
    if (name == "none") return qe::Background::none;
    if (name == "fit") return qe::Background::fit;
    if (name == "fixed") {
        model.background_value = value;
        return qe::Background::fixed;
    }
    fail(where, "background must be 'none', 'fit' or 'fixed', got '" + name + "'");
}

// Allocates a new array and memcpy's v into it. v.size() must equal the product of shape.
template <class T>
py::array_t<T> array_of(const std::vector<T>& v, std::vector<py::ssize_t> shape) {
    py::array_t<T> a(shape);
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

// How often a running fit looks for a signal (Ctrl-C) to the interpreter.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);

/// Runs the fit on a native thread while this one, without the interpreter lock,
/// looks for signals every kSignalPoll (the lock is taken for the check only): a
/// KeyboardInterrupt or any other exception of a signal handler cancels the run,
/// which stops between iterations, and is raised here. No Python runs in the fit.
qe::FitResults run_interruptible(const qe::DecayModel& model, const qe::PixelData& pixels, qe::FitOptions options,
                                 const char* where) {
    // The engine polls this flag through options.cancel. options is a local copy, so the pointer
    // refers to a variable that outlives the worker because the worker is joined before return.
    std::atomic<bool> cancel{false};
    options.cancel = &cancel;
    qe::FitResults result;
    // An exception cannot leave a std::thread, so the worker stores it here and it is rethrown on
    // this thread after the join.
    std::exception_ptr error;
    std::mutex mutex;
    std::condition_variable finished;
    // done is written by the worker and read by the wait predicate, both under `mutex`.
    // interrupted is only touched on this thread.
    bool done = false;
    bool interrupted = false;
    {
        // The lock stays released for the whole run, so other Python threads can proceed while
        // this one mostly sleeps.
        py::gil_scoped_release release;
        // The worker captures everything by reference, which is valid because the join below
        // happens before any of these locals go out of scope.
        std::thread worker([&] {
            try {
                result = qe::fit_decays(model, pixels, options, where);
            } catch (...) {
                error = std::current_exception();
            }
            // Setting done under the mutex before notifying means the wait predicate cannot miss
            // completion.
            const std::lock_guard<std::mutex> lock(mutex);
            done = true;
            finished.notify_one();
        });
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for returns false after each 50 ms timeout while the fit is still running, which
        // triggers one signal check per loop.
        while (!finished.wait_for(lock, kSignalPoll, [&] { return done; })) {
            // After an interrupt, the loop only waits for the worker to stop. The Python exception
            // set by the check stays pending.
            if (interrupted) continue;
            // The mutex is dropped before taking the interpreter lock, so the worker is never kept
            // from setting done while this thread waits for that lock.
            lock.unlock();
            {
                py::gil_scoped_acquire acquire;
                interrupted = PyErr_CheckSignals() != 0;  // the exception stays set
            }
            // A relaxed store is enough because the flag is only a request, and the engine acts on
            // it between iterations.
            if (interrupted) cancel.store(true, std::memory_order_relaxed);
            lock.lock();
        }
        lock.unlock();
        // The worker is always joined, even after an interrupt, so the result, error and cancel
        // flag it references remain valid until it ends.
        worker.join();
    }
    // An interrupt takes priority over an engine error. error_already_set picks up the exception
    // that PyErr_CheckSignals left pending.
    if (interrupted) throw py::error_already_set();
    if (error) std::rethrow_exception(error);
    return result;
}

// Translates the Python arguments into a DecayModel, FitOptions and PixelData, runs the fit
// interruptibly, and returns the FitRecord.
py::object fit_decays_binding(const Array& data, const Array& times, const Array& rates, bool binned,
                            const std::optional<Array>& irf, double shift, bool fit_shift, const std::string& background,
                            double background_value, const std::string& noise, const std::optional<Array>& weights,
                            bool shared, std::int32_t max_iterations, double step_tolerance, double min_counts,
                            std::size_t threads, const std::optional<std::pair<long long, long long>>& window,
                            bool nonnegative, bool model_values) {
    const char* where = kFitDecaysName;
    qe::DecayModel model = make_model(times, binned, irf, shift, where);
    if (window) {
        const auto [first, stop] = *window;
        // With 100 samples, (10, 100) is accepted, while (10, 101) and (5, 5) raise. Once first >=
        // 0 and stop > first hold, the size_t cast of stop is safe from negatives.
        if (first < 0 || stop <= first || static_cast<std::size_t>(stop) > model.times.size()) {
            fail(where, "window must satisfy 0 <= first < stop <= samples, got (" + std::to_string(first) + ", " +
                            std::to_string(stop) + ") for " + std::to_string(model.times.size()) + " samples");
        }
        model.window_first = static_cast<std::size_t>(first);
        model.window_stop = static_cast<std::size_t>(stop);
    }
    model.fit_shift = fit_shift;
    model.background = parse_background(background, background_value, model, where);
    qe::FitOptions options;
    if (noise == "gaussian") {
        options.noise = qe::Noise::gaussian;
    } else if (noise == "poisson") {
        options.noise = qe::Noise::poisson;
    } else {
        fail(where, "noise must be 'gaussian' or 'poisson', got '" + noise + "'");
    }
    options.shared = shared;
    options.max_iterations = max_iterations;
    options.step_tolerance = step_tolerance;
    options.min_counts = min_counts;
    options.threads = threads;
    options.nonnegative = nonnegative;
    options.model_values = model_values;

    // Like the data and weights, rates is read through raw pointers. The argument casters keep all
    // three buffers alive until this function returns, which outlasts the worker thread.
    if (data.ndim() != 2) fail(where, "data must have shape (pixels, samples)");
    qe::PixelData pixels;
    pixels.values = data.data();
    pixels.pixels = static_cast<std::size_t>(data.shape(0));
    pixels.samples = static_cast<std::size_t>(data.shape(1));
    // 1-D rates give every pixel the same K start rates. 2-D rates need one row per pixel. For
    // data of shape (8, 256), rates of shape (3,) give rate_rows 1 and K=3, (8, 3) gives rate_rows
    // 8, and (4, 3) raises.
    if (rates.ndim() == 1) {
        pixels.rate_rows = 1;
        pixels.components = static_cast<std::size_t>(rates.shape(0));
    } else if (rates.ndim() == 2 && static_cast<std::size_t>(rates.shape(0)) == pixels.pixels) {
        pixels.rate_rows = pixels.pixels;
        pixels.components = static_cast<std::size_t>(rates.shape(1));
    } else {
        fail(where, "rates must have shape (K,) or (pixels, K)");
    }
    pixels.start_rates = rates.data();
    if (weights) {
        const Array& w = *weights;
        // 1-D weights are shared by every pixel, and 2-D weights must match data's shape exactly.
        if (w.ndim() == 1 && static_cast<std::size_t>(w.shape(0)) == pixels.samples) {
            pixels.weight_rows = 1;
        } else if (w.ndim() == 2 && static_cast<std::size_t>(w.shape(0)) == pixels.pixels &&
                   static_cast<std::size_t>(w.shape(1)) == pixels.samples) {
            pixels.weight_rows = pixels.pixels;
        } else {
            fail(where, "weights must have shape (samples,) or (pixels, samples)");
        }
        pixels.weights = w.data();
    }

    // The full sample count is passed so that the record's model array is pixels x all samples,
    // not just the window.
    const qe::FitResults r = run_interruptible(model, pixels, options, where);
    return make_fit_record(r, shared, model.times.size(), model_values);
}

// Computes the model for one set of rates and amplitudes. The result's length is taken from what
// the engine returns.
py::array_t<double> evaluate_binding(const Array& times, const Array& rates, const Array& amplitudes,
                                     double background, bool binned, const std::optional<Array>& irf, double shift) {
    const char* where = kEvaluateName;
    const qe::DecayModel model = make_model(times, binned, irf, shift, where);
    const RealVector r = to_vector(rates, where, "rates");
    const RealVector a = to_vector(amplitudes, where, "amplitudes");
    RealVector mu;
    {
        py::gil_scoped_release release;
        mu = qe::evaluate(model, r, a, background, where);
    }
    return array_of(mu, {static_cast<py::ssize_t>(mu.size())});
}

// Returns three arrays, each of shape (samples, K): the basis columns, their derivatives in the
// rates, and their derivatives in the shift.
py::tuple basis_binding(const Array& times, const Array& rates, bool binned, const std::optional<Array>& irf,
                        double shift) {
    const char* where = kBasisName;
    const qe::DecayModel model = make_model(times, binned, irf, shift, where);
    const RealVector r = to_vector(rates, where, "rates");
    qe::BasisValues b;
    {
        py::gil_scoped_release release;
        b = qe::basis(model, r, where);
    }
    const auto n = static_cast<py::ssize_t>(model.times.size());
    const auto k = static_cast<py::ssize_t>(r.size());
    return py::make_tuple(array_of(b.columns, {n, k}), array_of(b.d_rate, {n, k}), array_of(b.d_shift, {n, k}));
}

// Computes the linear part of the fit for one 1-D decay with fixed rates. It returns a tuple of
// (amplitudes array, background float, objective float).
py::tuple project_binding(const Array& data, const Array& times, const Array& rates, bool binned,
                          const std::optional<Array>& irf, double shift, const std::string& background,
                          double background_value, const std::optional<Array>& weights) {
    const char* where = kProjectName;
    qe::DecayModel model = make_model(times, binned, irf, shift, where);
    model.background = parse_background(background, background_value, model, where);
    const RealVector y = to_vector(data, where, "data");
    const RealVector r = to_vector(rates, where, "rates");
    // When weights is absent, an empty vector is passed to the engine.
    const RealVector w = weights ? to_vector(*weights, where, "weights") : RealVector{};
    qe::Projected p;
    {
        py::gil_scoped_release release;
        p = qe::project(model, y, w, r, where);
    }
    return py::make_tuple(array_of(p.amplitudes, {static_cast<py::ssize_t>(p.amplitudes.size())}), p.background,
                          p.objective);
}

}  // namespace

// Everything after the positional arguments is keyword-only. The default limit is 200 iterations,
// and the step tolerance default comes from the engine.
void register_fitting(py::module_& m) {
    m.def("fit_decays", &fit_decays_binding, kFitDecaysDoc, py::arg("data"), py::arg("times"), py::arg("rates"),
          py::kw_only(), py::arg("binned") = false, py::arg("irf") = py::none(), py::arg("shift") = 0.0,
          py::arg("fit_shift") = false, py::arg("background") = "none", py::arg("background_value") = 0.0,
          py::arg("noise") = "gaussian", py::arg("weights") = py::none(), py::arg("shared") = false,
          py::arg("max_iterations") = 200, py::arg("step_tolerance") = qe::kStepTolerance, py::arg("min_counts") = 0.0,
          py::arg("threads") = 0, py::arg("window") = py::none(), py::arg("nonnegative") = false,
          py::arg("model_values") = false);
    m.def("evaluate", &evaluate_binding, kEvaluateDoc, py::arg("times"), py::arg("rates"), py::arg("amplitudes"),
          py::kw_only(), py::arg("background") = 0.0, py::arg("binned") = false, py::arg("irf") = py::none(),
          py::arg("shift") = 0.0);
    m.def("basis", &basis_binding, kBasisDoc, py::arg("times"), py::arg("rates"), py::kw_only(),
          py::arg("binned") = false, py::arg("irf") = py::none(), py::arg("shift") = 0.0);
    m.def("project", &project_binding, kProjectDoc, py::arg("data"), py::arg("times"), py::arg("rates"),
          py::kw_only(), py::arg("binned") = false, py::arg("irf") = py::none(), py::arg("shift") = 0.0,
          py::arg("background") = "none", py::arg("background_value") = 0.0, py::arg("weights") = py::none());
    // Status codes of fit_decays()["status"].
    m.attr("OK") = static_cast<int>(qe::Status::ok);
    m.attr("NOT_CONVERGED") = static_cast<int>(qe::Status::not_converged);
    m.attr("SINGULAR") = static_cast<int>(qe::Status::singular);
    m.attr("NON_FINITE") = static_cast<int>(qe::Status::non_finite);
    m.attr("TOO_FEW") = static_cast<int>(qe::Status::too_few);
    m.attr("BELOW_THRESHOLD") = static_cast<int>(qe::Status::below_threshold);
    m.attr("OVERFLOW") = static_cast<int>(qe::Status::overflow);
    m.attr("INVALID_START") = static_cast<int>(qe::Status::invalid_start);
    m.attr("RATE_ZERO") = static_cast<int>(qe::Status::rate_zero);
    // STATUS_NAMES maps each integer status code to its name, matching the values in
    // FitRecord.status.
    py::dict names;
    for (const auto& entry : qe::kStatusNames) names[py::int_(static_cast<int>(entry.status))] = entry.name;
    m.attr("STATUS_NAMES") = names;
}

}  // namespace quandrel::engine_bindings

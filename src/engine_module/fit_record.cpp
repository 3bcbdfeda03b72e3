// The record fit_decays returns: one typed object per call whose fields are the
// engine's results as read-only NumPy arrays, each documented where it is bound.
// It pickles (a process pool or a Dask worker sends it back to the caller).
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine_bindings.hpp"
#include "quandrel_engine.hpp"

namespace quandrel::engine_bindings {
namespace {

namespace qe = quandrel::engine;

/// The fields by name; properties read them, pickling carries them whole.
struct FitRecord {
    // Builds the read-only result object that fit_decays returns. make_fit_record converts an
    // engine FitResults into a dict of NumPy arrays and scalars, marks each array non-writeable,
    // and wraps the dict in a FitRecord. register_fit_record defines the Python class with one
    // read-only property per kFields entry, each reading its entry from that dict, plus a repr and
    // pickle support. Pickling carries the dict as is, and unpickling freezes the arrays again.
    // register_fit_record must run before make_fit_record is first called, because py::cast of a
    // FitRecord requires the class to be registered.
    py::dict fields;
};

/// Every field with its documentation, in the order of the record's repr and pickle.
constexpr struct {
    // The name is both the dict key and the Python property name, so it must match a key set in
    // make_fit_record.
    const char* name;
    // This text becomes the property's docstring.
    const char* doc;
} kFields[] = {
    {"shared", "True when the rates (and shift) are shared by all pixels (global analysis)."},
    {"rates", "Decay rates lambda_j (1/time units): (pixels, K); shared: (K,). In the order of the start rates."},
    {"amplitudes", "Amplitudes A_j at t = 0 of the data (of the IRF with one): (pixels, K)."},
    {"amplitude_errors", "Standard errors of `amplitudes` (square roots of the covariance's diagonal): (pixels, K)."},
    {"window_amplitudes",
     "Amplitudes at the window start, A_j exp(-lambda_j window_time): (pixels, K). Without an IRF the fit's "
     "own origin, so these are what the data determine."},
    {"window_amplitude_errors", "Standard errors of `window_amplitudes`: (pixels, K)."},
    {"window_time", "The window start t_w the window amplitudes refer to (time units; with an IRF, the start of "
                    "the window's first bin)."},
    {"background", "Background b per pixel: fitted, or the fixed value, 0 without one: (pixels,)."},
    {"shift", "IRF shift delta (time units): (pixels,); shared: a 0-d array."},
    {"covariance",
     "Covariance of the parameters per pixel, (pixels, m, m), rows in the order of `parameter_names`: "
     "A_1, lambda_1, ..., A_K, lambda_K, then b and delta when fitted. Unscaled (J^T W^2 J)^-1 for least "
     "squares, the inverse Fisher information for Poisson noise; all inf when undetermined. Shared: each "
     "pixel's block of the joint inverse."},
    {"parameter_names", "Name of each covariance row: 'A1', 'rate1', ..., 'background', 'shift' (when fitted)."},
    {"shared_covariance", "Shared only: covariance of (lambda_1..K, delta if fitted), (q, q); else None."},
    {"objective", "Minimised objective per pixel: weighted residual sum of squares (Gaussian) or the Poisson "
                  "deviance: (pixels,)."},
    {"chi2", "Pearson chi^2 per pixel over the window: (pixels,)."},
    {"dof", "Degrees of freedom: samples in the window - parameters (shared: over all pixels fitted)."},
    {"pixel_dof", "Degrees of freedom of one pixel's chi2 (shared: its own amplitudes and background only)."},
    {"total_chi2", "Shared only: chi2 summed over the pixels fitted, against dof; else NaN."},
    {"iterations", "Levenberg-Marquardt steps per pixel (least-squares start and deviance together): (pixels,)."},
    {"converged", "Whether each pixel's iteration met a convergence rule: (pixels,) bool."},
    {"stop", "Code of the rule that ended each pixel's iteration (see STOP_NAMES): (pixels,) uint8."},
    {"status", "Outcome code per pixel (see STATUS_NAMES): (pixels,) int8. Only 'ok' has trusted values."},
    {"at_bound", "nonnegative=True: an amplitude or the background ended at 0: (pixels,) uint8."},
    {"model", "With model_values=True: the fitted model on every sample, (pixels, samples); else None."},
};

constexpr const char* kRecordDoc =
    "Results of fit_decays, one row per pixel; failing pixels hold NaN and their status. Every field is\n"
    "read-only.";

// Does the same copy as array_of, then clears the writeable flag. std::move converts the typed
// array to a plain py::array without adding a reference.
template <class T>
py::array frozen(const std::vector<T>& v, std::vector<py::ssize_t> shape) {
    py::array_t<T> a(shape);
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    a.attr("setflags")(py::arg("write") = false);
    return std::move(a);
}

// Clears the writeable flag only on NumPy values. Scalars, the parameter_names tuple and None
// entries are left as they are.
void freeze(py::dict& fields) {
    for (auto item : fields) {
        if (py::isinstance<py::array>(item.second)) item.second.attr("setflags")(py::arg("write") = false);
    }
}

}  // namespace

// Shapes follow `shared`. With 4 pixels, 2 components and shared=True, rates has shape (2,),
// amplitudes (4, 2) and shift shape () as a 0-d array. Unshared, rates is (4, 2) and shift is
// (4,).
py::object make_fit_record(const qe::FitResults& r, bool shared, std::size_t samples, bool model_values) {
    const auto p = static_cast<py::ssize_t>(r.pixels);
    const auto k = static_cast<py::ssize_t>(r.components);
    const auto m = static_cast<py::ssize_t>(r.parameters);
    FitRecord record;
    py::dict& f = record.fields;
    f["shared"] = shared;
    f["rates"] = shared ? frozen(r.rates, {k}) : frozen(r.rates, {p, k});
    f["amplitudes"] = frozen(r.amplitudes, {p, k});
    f["amplitude_errors"] = frozen(r.amplitude_errors, {p, k});
    f["window_amplitudes"] = frozen(r.window_amplitudes, {p, k});
    f["window_amplitude_errors"] = frozen(r.window_amplitude_errors, {p, k});
    f["window_time"] = r.window_time;
    f["background"] = frozen(r.background, {p});
    f["shift"] = shared ? frozen(r.shift, {}) : frozen(r.shift, {p});
    f["covariance"] = frozen(r.covariance, {p, m, m});
    // The names are stored as a tuple so that, like the frozen arrays, they cannot be changed
    // through the record.
    py::tuple names(r.parameter_names.size());
    for (std::size_t i = 0; i < r.parameter_names.size(); ++i) names[i] = r.parameter_names[i];
    f["parameter_names"] = names;
    // Only a shared fit has the q x q covariance of the shared parameters; otherwise the field is
    // None.
    if (shared) {
        const auto q = static_cast<py::ssize_t>(r.shared_parameters);
        f["shared_covariance"] = frozen(r.shared_covariance, {q, q});
    } else {
        f["shared_covariance"] = py::none();
    }
    f["objective"] = frozen(r.objective, {p});
    f["chi2"] = frozen(r.chi2, {p});
    // These three fields are plain Python scalars, not arrays, so freeze leaves them alone.
    f["dof"] = r.dof;
    f["pixel_dof"] = r.pixel_dof;
    f["total_chi2"] = r.total_chi2;
    f["iterations"] = frozen(r.iterations, {p});
    // converged is built as a bool array element by element, so it is frozen here by hand instead
    // of through frozen().
    py::array_t<bool> converged({p});
    for (py::ssize_t i = 0; i < p; ++i) converged.mutable_at(i) = r.converged[static_cast<std::size_t>(i)] != 0;
    converged.attr("setflags")(py::arg("write") = false);
    f["converged"] = converged;
    // The stop and status codes are first copied into uint8 and int8 vectors. This gives the
    // arrays the dtypes that the field docs state.
    std::vector<std::uint8_t> stop(r.stop.size());
    for (std::size_t i = 0; i < stop.size(); ++i) stop[i] = static_cast<std::uint8_t>(r.stop[i]);
    f["stop"] = frozen(stop, {p});
    std::vector<std::int8_t> status(r.status.size());
    for (std::size_t i = 0; i < status.size(); ++i) status[i] = static_cast<std::int8_t>(r.status[i]);
    f["status"] = frozen(status, {p});
    f["at_bound"] = frozen(r.at_bound, {p});
    // The model array is samples wide, which covers every sample, not just the fit window.
    f["model"] = model_values ? py::object(frozen(r.model, {p, static_cast<py::ssize_t>(samples)})) : py::none();
    // The record is moved into a new Python FitRecord instance.
    return py::cast(std::move(record));
}

// Registers the FitRecord class and the module-level STOP_NAMES table.
void register_fit_record(py::module_& m) {
    py::class_<FitRecord> cls(m, "FitRecord", kRecordDoc);
    py::tuple names(std::size(kFields));
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        const std::string name = kFields[i].name;
        names[i] = name;
        // The lambda captures its own copy of the name. A missing key surfaces as a Python
        // KeyError from the dict lookup.
        cls.def_property_readonly(
            kFields[i].name, [name](const FitRecord& r) { return py::object(r.fields[name.c_str()]); },
            kFields[i].doc);
    }
    // FIELDS lists the property names in kFields order, so callers can iterate over a record's
    // contents.
    cls.attr("FIELDS") = names;
    // The pixel and component counts are read from the array shapes. For example, status of shape
    // (4,) and amplitudes of shape (4, 2) print as "FitRecord(pixels=4, components=2,
    // shared=True)".
    cls.def("__repr__", [](const FitRecord& r) {
        const py::array status = r.fields["status"];
        const py::array amplitudes = r.fields["amplitudes"];
        return "FitRecord(pixels=" + std::to_string(status.shape(0)) +
               ", components=" + std::to_string(amplitudes.shape(1)) +
               ", shared=" + (r.fields["shared"].cast<bool>() ? std::string("True") : std::string("False")) + ")";
    });
    // The pickled state is the fields dict itself. On restore, that dict is frozen and becomes the
    // new record's fields.
    cls.def(py::pickle([](const FitRecord& r) { return r.fields; },
                       [](py::dict fields) {
                           freeze(fields);
                           return FitRecord{std::move(fields)};
                       }));
    // STOP_NAMES maps each integer stop code to its name, matching the values in the "stop" field.
    py::dict stops;
    for (const auto& entry : qe::kStopNames) stops[py::int_(static_cast<int>(entry.reason))] = entry.name;
    m.attr("STOP_NAMES") = stops;
}

}  // namespace quandrel::engine_bindings

// Functions of the submodule `utils`, in registration order. Generators and
// add_noise return new float64 arrays; everything else lists, tuples or floats.
#include "conversions.hpp"
#include "pybind.hpp"
#include "quandrel.hpp"

namespace quandrel::bindings {
namespace {

constexpr const char* kToLogPlaneDoc = "Resample (t, f) onto a uniform log-space grid; returns (x_grid, f_tilde).";
constexpr const char* kSuggestLogRangeDoc =
    "Suggest (t_min, t_max) for logarithmic analysis based on signal dynamic range.";
constexpr const char* kAicDoc = "Akaike Information Criterion: n*log(rss/n) + 2k.";
constexpr const char* kBicDoc = "Bayesian Information Criterion: n*log(rss/n) + k*log(n).";
constexpr const char* kGenStepDoc = "Generate Heaviside step function (returns numpy array).";
constexpr const char* kGenDampedSineDoc = "Generate damped sinusoid (returns numpy array).";
constexpr const char* kGenExpSumDoc = "Generate sum of real exponentials (returns numpy array).";
constexpr const char* kGenDiffusionDoc = "Generate diffusion-like tail (returns numpy array).";
constexpr const char* kAddNoiseDoc = "Add Gaussian white noise (returns numpy array).";
constexpr const char* kEstimateNoiseDoc = "Estimate noise standard deviation from first differences (MAD estimator).";

using RealArray = py::array_t<double>;

}  // namespace

void register_utils(py::module_& utils) {
    utils.def(
        "to_log_plane",
        [](const RealArray& t, const RealArray& f, std::int32_t n) {
            return to_log_plane(array_to_vector(t), array_to_vector(f), n);
        },
        kToLogPlaneDoc, py::arg("t"), py::arg("f"), py::arg("n") = 512);
    utils.def(
        "suggest_log_range",
        [](const RealArray& t, const RealArray& f) { return suggest_log_range(array_to_vector(t), array_to_vector(f)); },
        kSuggestLogRangeDoc, py::arg("t"), py::arg("f"));
    utils.def("aic", &aic, kAicDoc, py::arg("rss"), py::arg("n"), py::arg("k"));
    utils.def("bic", &bic, kBicDoc, py::arg("rss"), py::arg("n"), py::arg("k"));
    utils.def(
        "gen_step",
        [](const RealArray& t, double t0, double amplitude) {
            return vector_to_array(gen_step(array_to_vector(t), t0, amplitude));
        },
        kGenStepDoc, py::arg("t"), py::arg("t0") = 1.0, py::arg("amplitude") = 1.0);
    utils.def(
        "gen_damped_sine",
        [](const RealArray& t, double amplitude, double rate, double omega, double phi) {
            return vector_to_array(gen_damped_sine(array_to_vector(t), amplitude, rate, omega, phi));
        },
        kGenDampedSineDoc, py::arg("t"), py::arg("amplitude") = 1.0, py::arg("rate") = 0.5, py::arg("omega") = 2.0,
        py::arg("phi") = 0.0);
    utils.def(
        "gen_exp_sum",
        [](const RealArray& t, const RealArray& amplitudes, const RealArray& rates) {
            return vector_to_array(gen_exp_sum(array_to_vector(t), array_to_vector(amplitudes), array_to_vector(rates)));
        },
        kGenExpSumDoc, py::arg("t"), py::arg("amplitudes"), py::arg("rates"));
    utils.def(
        "gen_diffusion",
        [](const RealArray& t, double amplitude) { return vector_to_array(gen_diffusion(array_to_vector(t), amplitude)); },
        kGenDiffusionDoc, py::arg("t"), py::arg("amplitude") = 1.0);
    utils.def(
        "add_noise",
        [](const RealArray& f, double sigma, std::int32_t seed) {
            return vector_to_array(add_noise(array_to_vector(f), sigma, seed));
        },
        kAddNoiseDoc, py::arg("f"), py::arg("sigma"), py::arg("seed") = -1);
    utils.def(
        "estimate_noise", [](const RealArray& f) { return estimate_noise(array_to_vector(f)); }, kEstimateNoiseDoc,
        py::arg("f"));
}

}  // namespace quandrel::bindings

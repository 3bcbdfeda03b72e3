// The core's two decompositions (decompose, decompose_deflate) bound a second time,
// for batches: many signals on one time axis, decomposed on native threads with the
// interpreter lock released. The routines are the very ones `_quandrel` binds (the
// same core library underneath), so each signal's components are those of a call of
// `_quandrel.decompose` / `decompose_deflate` on it, bit for bit, whatever the number
// of threads: every signal is decomposed by one thread alone, into its own row.
//
// A run is an object: its threads start when it is made, `wait` blocks for a while
// without the interpreter lock and says whether every signal is done, `cancel` stops
// the threads after the signals they hold (the caller's Ctrl-C), and the destructor
// cancels and joins, so no thread outlives the run.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_bindings.hpp"
#include "quandrel.hpp"

namespace quandrel::engine_bindings {
namespace {

using RealArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

constexpr const char* kRunName = "quandrel._engine.DecompositionRun";

constexpr const char* kRunDoc =
    "DecompositionRun(method, t, signals, cfg_fields, max_components, threads)\n\n"
    "Decomposes every row of signals (n x samples, sampled at t) with 'decompose' or 'deflate' on\n"
    "`threads` native threads, started at once. Each row becomes one packed row: status, number of\n"
    "components, then max_components slots of amplitude, rate, frequency, phase, significance and two\n"
    "NaN error slots, fastest decay first. cfg_fields: the DecomposeConfig fields as a dict.";
constexpr const char* kWaitDoc =
    "wait(timeout) -> bool: blocks up to timeout seconds without the interpreter lock; True when every "
    "signal is done.";
constexpr const char* kResultDoc =
    "result() -> (packed, messages): the packed rows (n x width) and (row, 'Type: text') of each signal "
    "whose decomposition raised. Waits for the threads.";

// Status codes of a packed row: those of quandrel.BatchStatus.
constexpr double kStatusOk = 0.0;
constexpr double kStatusNonFinite = 1.0;
constexpr double kStatusFailed = 2.0;
constexpr std::size_t kRowHead = 2;
constexpr std::size_t kSlotFields = 7;  // amplitude, rate, frequency, phase, significance, two errors

enum class Method { decompose, deflate };

// The default of decompose_deflate's energy_tol in `_quandrel`'s binding: the
// batch calls it as decompose_many's per-signal path does, without the argument.
constexpr double kDeflateEnergyTol = 1e-06;

// The Python exception type pybind11's standard translation gives each native
// exception, so that a message reads as it does when the signal is decomposed
// through `_quandrel` ("ValueError: quandrel::decompose: ...").
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc& e) {
        return std::string("MemoryError: ") + e.what();
    } catch (const std::domain_error& e) {
        return std::string("ValueError: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("ValueError: ") + e.what();
    } catch (const std::length_error& e) {
        return std::string("ValueError: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("IndexError: ") + e.what();
    } catch (const std::range_error& e) {
        return std::string("ValueError: ") + e.what();
    } catch (const std::overflow_error& e) {
        return std::string("OverflowError: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("RuntimeError: ") + e.what();
    } catch (...) {
        return "RuntimeError: Caught an unknown exception!";
    }
}

DecomposeConfig config_from(const py::dict& fields) {
    DecomposeConfig cfg;
    cfg.wavelet = fields["wavelet"].cast<std::string>();
    cfg.n_scales = fields["n_scales"].cast<std::int32_t>();
    cfg.scale_min = fields["scale_min"].cast<double>();
    cfg.scale_max = fields["scale_max"].cast<double>();
    cfg.n_log_points = fields["n_log_points"].cast<std::int32_t>();
    cfg.ridge_threshold = fields["ridge_threshold"].cast<double>();
    cfg.min_ridge_len = fields["min_ridge_len"].cast<std::int32_t>();
    cfg.noise_sigma = fields["noise_sigma"].cast<double>();
    cfg.snr_threshold = fields["snr_threshold"].cast<double>();
    cfg.use_aic = fields["use_aic"].cast<bool>();
    cfg.disable_als = fields["disable_als"].cast<bool>();
    return cfg;
}

class DecompositionRun {
public:
    DecompositionRun(const std::string& method, const RealArray& t, const RealArray& signals, const py::dict& cfg,
                     std::int32_t max_components, std::int32_t threads)
        : cfg_(config_from(cfg)) {
        if (method == "decompose") {
            method_ = Method::decompose;
        } else if (method == "deflate") {
            method_ = Method::deflate;
        } else {
            throw py::value_error(std::string(kRunName) + ": method must be 'decompose' or 'deflate'");
        }
        if (t.ndim() != 1) throw py::value_error(std::string(kRunName) + ": t must be one-dimensional");
        if (signals.ndim() != 2 || signals.shape(1) != t.shape(0)) {
            throw py::value_error(std::string(kRunName) + ": signals must be (n, samples) with one sample per time");
        }
        if (max_components < 1) throw py::value_error(std::string(kRunName) + ": max_components must be at least 1");
        if (threads < 1) throw py::value_error(std::string(kRunName) + ": threads must be at least 1");
        times_.assign(t.data(), t.data() + t.size());
        n_ = static_cast<std::size_t>(signals.shape(0));
        samples_ = static_cast<std::size_t>(signals.shape(1));
        k_ = static_cast<std::size_t>(max_components);
        width_ = kRowHead + kSlotFields * k_;
        data_.assign(signals.data(), signals.data() + signals.size());
        rows_.assign(n_ * width_, 0.0);
        messages_.resize(n_);
        const auto count = std::min<std::size_t>(static_cast<std::size_t>(threads), std::max<std::size_t>(n_, 1));
        remaining_threads_ = count;
        workers_.reserve(count);
        try {
            for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
        } catch (...) {
            // A thread that could not start: the others finish the batch alone.
            std::lock_guard<std::mutex> lock(mutex_);
            remaining_threads_ -= count - workers_.size();
            if (workers_.empty()) throw;
        }
    }

    DecompositionRun(const DecompositionRun&) = delete;
    DecompositionRun& operator=(const DecompositionRun&) = delete;

    ~DecompositionRun() {
        cancel_.store(true);
        join();
    }

    bool wait(double timeout) {
        py::gil_scoped_release release;
        std::unique_lock<std::mutex> lock(mutex_);
        const auto limit = std::chrono::duration<double>(std::max(0.0, timeout));
        return finished_.wait_for(lock, limit, [this] { return remaining_threads_ == 0; });
    }

    void cancel() {
        cancel_.store(true);
        py::gil_scoped_release release;
        join();
    }

    std::size_t done() const { return done_.load(); }
    bool cancelled() const { return cancel_.load(); }

    py::tuple result() {
        {
            py::gil_scoped_release release;
            join();
        }
        if (cancel_.load()) throw py::value_error(std::string(kRunName) + ": the run was cancelled");
        py::array_t<double> packed({static_cast<py::ssize_t>(n_), static_cast<py::ssize_t>(width_)});
        std::copy(rows_.begin(), rows_.end(), packed.mutable_data());
        py::list messages;
        for (std::size_t i = 0; i < n_; ++i) {
            if (!messages_[i].empty()) messages.append(py::make_tuple(i, messages_[i]));
        }
        return py::make_tuple(std::move(packed), std::move(messages));
    }

private:
    void join() {
        for (auto& worker : workers_) {
            if (worker.joinable()) worker.join();
        }
    }

    void work() {
        for (;;) {
            if (cancel_.load()) break;
            const std::size_t i = next_.fetch_add(1);
            if (i >= n_) break;
            decompose_row(i);
            done_.fetch_add(1);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (--remaining_threads_ == 0) finished_.notify_all();
    }

    void decompose_row(std::size_t i) {
        double* row = rows_.data() + i * width_;
        std::fill(row + kRowHead, row + width_, std::numeric_limits<double>::quiet_NaN());
        const double* first = data_.data() + i * samples_;
        const RealVector f(first, first + samples_);
        if (!std::all_of(f.begin(), f.end(), [](double v) { return std::isfinite(v); })) {
            row[0] = kStatusNonFinite;
            messages_[i] = "ValueError: the signal holds NaN or infinite samples";
            return;
        }
        Components components;
        try {
            if (method_ == Method::decompose) {
                components = decompose(times_, f, cfg_);
                // The wavelet decomposition has no component budget: its first k are kept.
                if (components.size() > k_) components.resize(k_);
            } else {
                components = decompose_deflate(times_, f, cfg_, static_cast<std::int32_t>(k_), kDeflateEnergyTol);
            }
        } catch (...) {
            row[0] = kStatusFailed;
            messages_[i] = describe(std::current_exception());
            return;
        }
        pack(row, components);
    }

    // Slots ordered fastest first (descending rate, a NaN rate last), stable among equals:
    // the order NumPy's stable argsort of -rate gives in the per-signal path.
    void pack(double* row, const Components& components) const {
        row[0] = kStatusOk;
        const std::size_t n = std::min(components.size(), k_);
        row[1] = static_cast<double>(n);
        std::vector<std::size_t> order(components.size());
        for (std::size_t j = 0; j < order.size(); ++j) order[j] = j;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const double ra = components[a].rate;
            const double rb = components[b].rate;
            if (std::isnan(rb)) return !std::isnan(ra);
            if (std::isnan(ra)) return false;
            return -ra < -rb;
        });
        for (std::size_t slot = 0; slot < n; ++slot) {
            const ExponentialComponent& c = components[order[slot]];
            const double values[kSlotFields] = {c.amplitude, c.rate, c.frequency, c.phase, c.significance,
                                                std::numeric_limits<double>::quiet_NaN(),
                                                std::numeric_limits<double>::quiet_NaN()};
            for (std::size_t field = 0; field < kSlotFields; ++field) {
                row[kRowHead + field * k_ + slot] = values[field];
            }
        }
    }

    Method method_ = Method::decompose;
    DecomposeConfig cfg_;
    RealVector times_;
    RealVector data_;
    std::size_t n_ = 0;
    std::size_t samples_ = 0;
    std::size_t k_ = 1;
    std::size_t width_ = 0;
    std::vector<double> rows_;
    std::vector<std::string> messages_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> done_{0};
    std::atomic<bool> cancel_{false};
    std::mutex mutex_;
    std::condition_variable finished_;
    std::size_t remaining_threads_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace

void register_decomposition(py::module_& m) {
    py::class_<DecompositionRun>(m, "DecompositionRun", kRunDoc)
        .def(py::init<const std::string&, const RealArray&, const RealArray&, const py::dict&, std::int32_t,
                      std::int32_t>(),
             py::arg("method"), py::arg("t"), py::arg("signals"), py::arg("cfg_fields"), py::arg("max_components"),
             py::arg("threads"))
        .def("wait", &DecompositionRun::wait, py::arg("timeout"), kWaitDoc)
        .def("cancel", &DecompositionRun::cancel, "Stops the threads after the signals they hold, and joins them.")
        .def_property_readonly("done", &DecompositionRun::done, "Signals decomposed so far.")
        .def_property_readonly("cancelled", &DecompositionRun::cancelled)
        .def("result", &DecompositionRun::result, kResultDoc);
}

}  // namespace quandrel::engine_bindings

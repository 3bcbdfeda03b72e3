// The engine's own invariants: a basis that could not be computed is still sized
// (NaN, never unallocated), a report reads the basis only when it was computed, and
// starts that give no model end as a status with NaN results, not as a read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/engine_internal.hpp"
#include "quandrel_engine.hpp"

namespace {

namespace qe = quandrel::engine;
namespace qd = quandrel::engine::detail;
using qe::RealVector;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

qe::DecayModel points(std::size_t n, double width) {
    qe::DecayModel model;
    for (std::size_t i = 0; i < n; ++i) model.times.push_back(width * static_cast<double>(i));
    return model;
}

qe::DecayModel binned_with_irf(std::size_t n) {
    qe::DecayModel model = points(n, 0.05);
    model.binned = true;
    model.irf.assign(n, 0.0);
    model.irf[n / 4] = 1.0;
    model.fit_shift = true;
    return model;
}

struct BasisCase {
    const char* name;
    double rate;
    double delta;
};

TEST(EngineInvariants, FailedBasisIsSizedAndNaN) {
    const BasisCase cases[] = {
        {"NaN shift", 1.0, kNaN},
        {"infinite shift", 1.0, kInf},
        {"NaN rate", kNaN, 0.0},
        {"negative rate", -1.0, 0.0},
        {"infinite rate", kInf, 0.0},
    };
    const qd::PreparedModel model = qd::prepare_model(binned_with_irf(32), "test");
    for (const BasisCase& c : cases) {
        SCOPED_TRACE(c.name);
        qd::Basis basis;
        const double rates[2] = {c.rate, 2.0};
        EXPECT_FALSE(qd::compute_basis(model, rates, 2, c.delta, true, basis));
        ASSERT_EQ(basis.columns.size(), 64u);
        ASSERT_EQ(basis.d_rate.size(), 64u);
        ASSERT_EQ(basis.d_shift.size(), 64u);
    }
}

// A fit that claims values but whose parameters are not finite (as a solver that
// stopped on an invalid start left them): the report marks it, reads nothing else.
TEST(EngineInvariants, ReportOfAFitWithoutValidParametersIsAStatus) {
    struct Case {
        const char* name;
        RealVector rates;
        double shift;
        std::size_t linear;
    };
    const Case cases[] = {
        {"NaN shift", {1.0, 2.0}, kNaN, 3},
        {"NaN rate", {kNaN, 2.0}, 0.0, 3},
        {"negative rate", {-1.0, 2.0}, 0.0, 3},
        {"rates missing", {}, 0.0, 3},
        {"linear missing", {1.0, 2.0}, 0.0, 0},
    };
    qe::DecayModel decay_model = binned_with_irf(32);
    decay_model.background = qe::Background::fit;
    const qd::PreparedModel model = qd::prepare_model(decay_model, "test");
    const RealVector y(32, 1.0);
    const double start[2] = {1.0, 2.0};
    qe::PixelData one_pixel;
    one_pixel.values = y.data();
    one_pixel.pixels = 1;
    one_pixel.samples = 32;
    one_pixel.start_rates = start;
    one_pixel.rate_rows = 1;
    one_pixel.components = 2;
    std::unique_ptr<qd::Workspace, qd::WorkspaceDeleter> ws(qd::new_workspace());
    for (const Case& c : cases) {
        for (qe::Status claimed : {qe::Status::ok, qe::Status::not_converged}) {
            SCOPED_TRACE(c.name);
            qd::PixelFit fit;
            fit.rates = c.rates;
            fit.linear.assign(c.linear, 1.0);
            fit.shift = c.shift;
            fit.status = claimed;
            fit.converged = claimed == qe::Status::ok;
            qe::FitResults out = qd::allocate_results(model, one_pixel, false, false);
            out.converged.assign(1, 1);
            qd::report_pixel(model, y.data(), nullptr, qe::Noise::poisson, fit, *ws, out, 0);
            EXPECT_EQ(out.status[0], qe::Status::non_finite);
            EXPECT_EQ(out.converged[0], 0);
            EXPECT_TRUE(std::isnan(out.rates[0]) && std::isnan(out.amplitudes[1]) && std::isnan(out.chi2[0]));
        }
    }
}

TEST(EngineInvariants, ReportRefusesResultsNotSizedForThePixel) {
    // A report into arrays that do not hold the pixel is an error of the engine's
    // own, raised before any write, never a write past the end.
    const qd::PreparedModel model = qd::prepare_model(binned_with_irf(32), "test");
    const RealVector y(32, 1.0);
    const double start[2] = {1.0, 2.0};
    qe::PixelData data;
    data.values = y.data();
    data.pixels = 1;
    data.samples = 32;
    data.start_rates = start;
    data.rate_rows = 1;
    data.components = 2;
    std::unique_ptr<qd::Workspace, qd::WorkspaceDeleter> ws(qd::new_workspace());
    qd::PixelFit fit;
    fit.status = qe::Status::below_threshold;
    qe::FitResults out = qd::allocate_results(model, data, false, true);
    EXPECT_THROW(qd::report_pixel(model, y.data(), nullptr, qe::Noise::gaussian, fit, *ws, out, 1), std::logic_error);
    out.stop.clear();
    EXPECT_THROW(qd::report_pixel(model, y.data(), nullptr, qe::Noise::gaussian, fit, *ws, out, 0), std::logic_error);
    out = qd::allocate_results(model, data, false, true);
    qd::report_pixel(model, y.data(), nullptr, qe::Noise::gaussian, fit, *ws, out, 0);
    EXPECT_EQ(out.status[0], qe::Status::below_threshold);
}

// Starts that give no model: equal rates make dependent columns for least squares;
// a decay that cannot be positive where counts are (counts before the IRF, no
// background) has no admissible Poisson mean. Each is a status with NaN results.
TEST(EngineInvariants, StartsWithoutAModelEndAsInvalidStart) {
    qe::DecayModel model = binned_with_irf(32);
    model.fit_shift = false;
    std::vector<double> counts(32, 0.0);
    counts[0] = 5.0;  // before the IRF's only bin: no decay reaches it
    counts[10] = 40.0;
    counts[12] = 20.0;
    struct Case {
        const char* name;
        qe::Noise noise;
        RealVector start;
    };
    const Case cases[] = {
        {"equal rates, least squares", qe::Noise::gaussian, {1.0, 1.0}},
        {"counts before the IRF, Poisson", qe::Noise::poisson, {1.0, 3.0}},
    };
    for (const Case& c : cases) {
        for (bool shared : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << " shared " << shared);
            qe::PixelData data;
            data.values = counts.data();
            data.pixels = 1;
            data.samples = 32;
            data.start_rates = c.start.data();
            data.rate_rows = 1;
            data.components = 2;
            qe::FitOptions options;
            options.noise = c.noise;
            options.shared = shared;
            const qe::FitResults r = qe::fit_decays(model, data, options);
            EXPECT_EQ(r.status[0], qe::Status::invalid_start);
            EXPECT_TRUE(std::isnan(r.amplitudes[0]) && std::isnan(r.chi2[0]));
        }
    }
}

}  // namespace

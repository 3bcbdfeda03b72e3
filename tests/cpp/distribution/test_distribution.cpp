// Distributions of decay times: the kernel and grid against their direct formulas,
// the active-set solver against an exhaustive search over positive sets, the choice
// of lambda by each criterion, statuses, bad input, and the invariance of every
// result under the thread count (DistributionParallel runs under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quandrel_distribution.hpp"

namespace {

namespace qd = quandrel::distribution;
using qd::RealVector;

// ---------------------------------------------------------------- grid and kernel

TEST(DistributionGrid, LogGridIsGeometricWithExactEnds) {
    const RealVector g = qd::log_grid(0.01, 10.0, 31);
    ASSERT_EQ(g.size(), 31u);
    EXPECT_EQ(g.front(), 0.01);
    EXPECT_EQ(g.back(), 10.0);
    const double ratio = std::pow(1000.0, 1.0 / 30.0);
    for (std::size_t j = 1; j < g.size(); ++j) EXPECT_NEAR(g[j] / g[j - 1], ratio, 1e-13) << j;
    EXPECT_EQ(qd::log_grid(2.0, 5.0, 1), RealVector{2.0});
    EXPECT_TRUE(qd::log_grid(2.0, 5.0, 0).empty());
}

TEST(DistributionGrid, DefaultRangeFromFirstSpacingToFourTimesTheRecord) {
    struct Case {
        const char* name;
        RealVector times;
        bool background;
        double lo, hi;
    };
    const Case cases[] = {
        {"echo train", {0.01, 0.02, 0.03, 0.04}, false, 0.01, 0.16},
        {"unsorted with a repeat", {0.3, 0.1, 0.1, 0.2}, false, 0.1, 1.2},
        {"starting at zero", {0.0, 0.5, 1.0}, false, 0.5, 4.0},
        // With a background column the grid stops at the last time.
        {"echo train, background", {0.01, 0.02, 0.03, 0.04}, true, 0.01, 0.04},
        {"two times, background", {0.0, 0.5}, true, 0.5, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qd::GridRange r = qd::default_range(c.times, c.background);
        EXPECT_NEAR(r.lo, c.lo, 1e-15);
        EXPECT_NEAR(r.hi, c.hi, 1e-15);
    }
    EXPECT_THROW(qd::default_range({1.0, 1.0}), std::invalid_argument);
    EXPECT_THROW(qd::default_range({-2.0, -1.0}), std::invalid_argument);
    EXPECT_THROW(qd::default_range({0.0, std::nan("")}), std::invalid_argument);
}

TEST(DistributionKernel, PointAndBinnedColumnsMatchDirectFormulas) {
    // Point samples: exp(-t/tau). Bins [t, t + D]: the mean of exp(-u/tau) over the
    // bin, (tau/D) (exp(-t/tau) - exp(-(t+D)/tau)), written here without cancellation
    // as exp(-t/tau) (tau/D) (-expm1(-D/tau)).
    const RealVector times = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0};
    const RealVector taus = {0.05, 0.3, 1.0, 7.0, 1e3};
    for (bool binned : {false, true}) {
        for (bool background : {false, true}) {
            SCOPED_TRACE(std::string(binned ? "binned" : "points") + (background ? " + background" : ""));
            qd::KernelSetup setup;
            setup.times = times;
            setup.binned = binned;
            setup.decay_times = taus;
            setup.background = background;
            const RealVector k = qd::kernel_matrix(setup);
            const std::size_t cols = taus.size() + (background ? 1 : 0);
            ASSERT_EQ(k.size(), times.size() * cols);
            for (std::size_t i = 0; i < times.size(); ++i) {
                for (std::size_t j = 0; j < taus.size(); ++j) {
                    const double tau = taus[j];
                    double expected = std::exp(-times[i] / tau);
                    if (binned) expected *= tau / 0.5 * -std::expm1(-0.5 / tau);
                    EXPECT_NEAR(k[i * cols + j], expected, 1e-13 * std::max(expected, 1e-300) + 1e-300)
                        << i << "," << j;
                }
                if (background) {
                    EXPECT_EQ(k[i * cols + taus.size()], 1.0);
                }
            }
        }
    }
}

TEST(DistributionKernel, RefusesBadGrids) {
    struct Case {
        const char* name;
        RealVector taus;
        const char* message;
    };
    const Case cases[] = {
        {"empty", {}, "k: the grid of decay times is empty"},
        {"zero", {0.0, 1.0}, "k: decay times must be positive and finite"},
        {"nan", {1.0, std::nan("")}, "k: decay times must be positive and finite"},
        {"subnormal", {1e-320, 1.0}, "k: decay times must be positive and finite"},
        {"decreasing", {2.0, 1.0}, "k: decay times must increase"},
        {"repeated", {1.0, 1.0}, "k: decay times must increase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qd::KernelSetup setup;
        setup.times = {1.0, 2.0, 3.0};
        setup.decay_times = c.taus;
        try {
            qd::kernel_matrix(setup, "k");
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(DistributionKernel, SmoothPenaltyIsTheGramOfSecondDifferences) {
    // L built row by row, L^T L summed directly.
    const std::size_t m = 6;
    std::vector<RealVector> l;
    for (std::size_t r = 0; r + 2 < m; ++r) {
        RealVector row(m, 0.0);
        row[r] = 1.0;
        row[r + 1] = -2.0;
        row[r + 2] = 1.0;
        l.push_back(row);
    }
    for (bool background : {false, true}) {
        const RealVector p = qd::penalty_gram(m, background, qd::Penalty::smooth);
        const std::size_t cols = m + (background ? 1 : 0);
        for (std::size_t a = 0; a < cols; ++a) {
            for (std::size_t b = 0; b < cols; ++b) {
                double expected = 0.0;
                if (a < m && b < m) {
                    for (const RealVector& row : l) expected += row[a] * row[b];
                }
                EXPECT_EQ(p[a * cols + b], expected) << a << "," << b;
            }
        }
    }
    const RealVector id = qd::penalty_gram(3, true, qd::Penalty::identity);
    EXPECT_EQ(id, (RealVector{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
}

// ---------------------------------------------------------------- the active-set solver

struct Quadratic {
    RealVector h, g;
    std::size_t m = 0;
};

double objective(const Quadratic& q, const RealVector& x) {
    double v = 0.0;
    for (std::size_t a = 0; a < q.m; ++a) {
        double hx = 0.0;
        for (std::size_t b = 0; b < q.m; ++b) hx += q.h[a * q.m + b] * x[b];
        v += 0.5 * x[a] * hx - q.g[a] * x[a];
    }
    return v;
}

/// From a least-squares problem min |A x - y|^2 with A rows x m.
Quadratic from_least_squares(const RealVector& a, const RealVector& y, std::size_t rows, std::size_t m) {
    Quadratic q;
    q.m = m;
    q.h.assign(m * m, 0.0);
    q.g.assign(m, 0.0);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < m; ++j) {
            q.g[j] += a[i * m + j] * y[i];
            for (std::size_t k = 0; k < m; ++k) q.h[j * m + k] += a[i * m + j] * a[i * m + k];
        }
    }
    return q;
}

/// The exhaustive answer: over every subset S whose unconstrained minimiser (by
/// Gaussian elimination with partial pivoting) is positive, the lowest objective.
double brute_force(const Quadratic& q, std::size_t constrained, RealVector& best_x) {
    double best = std::numeric_limits<double>::infinity();
    const std::size_t free_mask = ((std::size_t{1} << q.m) - 1) & ~((std::size_t{1} << constrained) - 1);
    for (std::size_t mask = 0; mask < (std::size_t{1} << q.m); ++mask) {
        if ((mask & free_mask) != free_mask) continue;
        std::vector<std::size_t> s;
        for (std::size_t j = 0; j < q.m; ++j) {
            if (mask >> j & 1u) s.push_back(j);
        }
        const std::size_t p = s.size();
        RealVector mat(p * (p + 1));
        for (std::size_t a = 0; a < p; ++a) {
            for (std::size_t b = 0; b < p; ++b) mat[a * (p + 1) + b] = q.h[s[a] * q.m + s[b]];
            mat[a * (p + 1) + p] = q.g[s[a]];
        }
        bool singular = false;
        for (std::size_t c = 0; c < p && !singular; ++c) {
            std::size_t piv = c;
            for (std::size_t r = c + 1; r < p; ++r) {
                if (std::abs(mat[r * (p + 1) + c]) > std::abs(mat[piv * (p + 1) + c])) piv = r;
            }
            if (std::abs(mat[piv * (p + 1) + c]) < 1e-12 * (1.0 + std::abs(q.h[s[c] * q.m + s[c]]))) {
                singular = true;
                break;
            }
            for (std::size_t k = 0; k <= p; ++k) std::swap(mat[c * (p + 1) + k], mat[piv * (p + 1) + k]);
            for (std::size_t r = 0; r < p; ++r) {
                if (r == c) continue;
                const double f = mat[r * (p + 1) + c] / mat[c * (p + 1) + c];
                for (std::size_t k = c; k <= p; ++k) mat[r * (p + 1) + k] -= f * mat[c * (p + 1) + k];
            }
        }
        if (singular) continue;
        RealVector x(q.m, 0.0);
        bool feasible = true;
        for (std::size_t a = 0; a < p; ++a) {
            x[s[a]] = mat[a * (p + 1) + p] / mat[a * (p + 1) + a];
            if (s[a] < constrained && x[s[a]] < 0.0) feasible = false;
        }
        if (!feasible) continue;
        const double v = objective(q, x);
        if (v < best) {
            best = v;
            best_x = x;
        }
    }
    return best;
}

struct NnlsCase {
    const char* name;
    std::size_t rows, m, constrained;
    bool duplicate_column;  ///< two equal columns: the minimiser is not unique
    bool warm;              ///< start from a positive vector
    /// The last (free) column repeats column 0, which the warm start leaves out: a block
    /// exchange that brings column 0 in makes the free column dependent, last in the order.
    bool free_repeats_first = false;
};

class DistributionNnls : public ::testing::TestWithParam<NnlsCase> {};

TEST_P(DistributionNnls, MatchesTheExhaustiveSearch) {
    const NnlsCase& c = GetParam();
    std::mt19937_64 rng(2024);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        RealVector a(c.rows * c.m), y(c.rows);
        for (double& v : a) v = normal(rng);
        for (double& v : y) v = normal(rng);
        if (c.duplicate_column) {
            for (std::size_t i = 0; i < c.rows; ++i) a[i * c.m + 1] = a[i * c.m + 0];
        }
        if (c.free_repeats_first) {
            for (std::size_t i = 0; i < c.rows; ++i) a[i * c.m + c.m - 1] = a[i * c.m + 0];
        }
        const Quadratic q = from_least_squares(a, y, c.rows, c.m);
        RealVector expected_x;
        const double expected = brute_force(q, c.constrained, expected_x);
        RealVector x(c.m, c.warm ? 1.0 : 0.0);
        if (c.free_repeats_first) x[0] = 0.0;
        qd::NnlsWorkspace ws;
        const qd::NnlsOutcome o = qd::nnls_gram(q.h.data(), q.g.data(), c.m, c.constrained, x.data(), ws);
        ASSERT_TRUE(o.converged);
        for (std::size_t j = 0; j < c.constrained; ++j) EXPECT_GE(x[j], 0.0);
        EXPECT_NEAR(objective(q, x), expected, 1e-10 * (1.0 + std::abs(expected)));
        if (!c.duplicate_column && !c.free_repeats_first && c.rows >= c.m) {
            for (std::size_t j = 0; j < c.m; ++j) EXPECT_NEAR(x[j], expected_x[j], 1e-9) << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DistributionNnls,
    ::testing::Values(NnlsCase{"tall", 12, 6, 6, false, false}, NnlsCase{"tall_warm", 12, 6, 6, false, true},
                      NnlsCase{"square", 7, 7, 7, false, false}, NnlsCase{"one_free", 10, 6, 5, false, false},
                      NnlsCase{"two_free_warm", 10, 6, 4, false, true},
                      NnlsCase{"rank_deficient_wide", 4, 8, 8, false, false},
                      // Warm from every column: many leave at once, from any position of
                      // the factor (the rows below each keep their entries left of it).
                      NnlsCase{"ten_columns_warm", 14, 10, 10, false, true},
                      NnlsCase{"ten_columns_one_free_warm", 14, 10, 9, false, true},
                      NnlsCase{"duplicate_column", 10, 6, 6, true, false},
                      NnlsCase{"duplicate_column_warm", 10, 6, 6, true, true},
                      NnlsCase{"free_column_repeats_an_entering_one", 10, 6, 5, false, true, true}),
    [](const ::testing::TestParamInfo<NnlsCase>& info) { return std::string(info.param.name); });

// The solution is the same bits whatever the start: a cold start, a start from every
// column, from a wrong set, or from the set and factor another right-hand side left in
// the workspace (the warm start of a batch's neighbouring signal). A fault in the rows
// kept on entering, leaving or sorting the set shows as a difference in the last bits.
TEST(DistributionNnlsStart, TheStartChangesTheWorkNotTheBits) {
    std::mt19937_64 rng(77);
    std::normal_distribution<double> normal(0.0, 1.0);
    const std::size_t rows = 40, m = 24, constrained = 23;
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        RealVector a(rows * m), y1(rows), y2(rows);
        for (double& v : a) v = normal(rng);
        for (double& v : y1) v = normal(rng);
        for (double& v : y2) v = normal(rng);
        const Quadratic q1 = from_least_squares(a, y1, rows, m);
        const Quadratic q2 = from_least_squares(a, y2, rows, m);
        RealVector cold(m, 0.0);
        qd::NnlsWorkspace fresh;
        ASSERT_TRUE(qd::nnls_gram(q2.h.data(), q2.g.data(), m, constrained, cold.data(), fresh).converged);
        struct Start {
            const char* name;
            RealVector x;
        };
        RealVector alternate(m, 0.0);
        for (std::size_t j = 0; j < m; j += 2) alternate[j] = 1.0;
        const Start starts[] = {{"every column", RealVector(m, 1.0)}, {"alternate columns", alternate}};
        for (const Start& start : starts) {
            SCOPED_TRACE(start.name);
            RealVector x = start.x;
            qd::NnlsWorkspace ws;
            ASSERT_TRUE(qd::nnls_gram(q2.h.data(), q2.g.data(), m, constrained, x.data(), ws).converged);
            EXPECT_EQ(x, cold);
        }
        // The neighbour's set and factor, kept for the same H.
        qd::NnlsWorkspace ws;
        RealVector first(m, 0.0);
        ASSERT_TRUE(qd::nnls_gram(q1.h.data(), q1.g.data(), m, constrained, first.data(), ws).converged);
        RealVector x(m, 0.0);
        for (std::size_t j : ws.passive) x[j] = 1.0;
        ws.same_matrix = true;
        ASSERT_TRUE(qd::nnls_gram(q2.h.data(), q2.g.data(), m, constrained, x.data(), ws).converged);
        EXPECT_EQ(x, cold);
        // The canonical order: the free column first, then the grid outward from its middle.
        ASSERT_EQ(ws.rank.size(), m);
        EXPECT_EQ(ws.rank[m - 1], 0u);
        EXPECT_TRUE(std::is_sorted(ws.passive.begin(), ws.passive.end(),
                                   [&](std::size_t a, std::size_t b) { return ws.rank[a] < ws.rank[b]; }));
        const std::size_t middle[] = {11, 10, 12, 9};  // 23 grid points: 11 is the middle, lower first on a tie
        for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(ws.by_rank[1 + r], middle[r]);
    }
}

// The unregularised Laplace kernel with a background column, started from one grid
// point: the first block exchange brings in many columns that depend on one another.
// The solve must go on from the set before it, never dropping the background (the
// free column, last in the order) as the dependent one, and reach the cold start's optimum.
TEST(DistributionNnlsStart, ADependentBlockKeepsTheFreeColumn) {
    qd::KernelSetup setup;
    for (int i = 1; i <= 48; ++i) setup.times.push_back(0.005 * i);
    setup.decay_times = qd::log_grid(0.005, 0.24, 100);
    setup.background = true;
    const RealVector k = qd::kernel_matrix(setup);
    const std::size_t rows = 48, m = 101, constrained = 100;
    RealVector y(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const double t = setup.times[i];
        y[i] = 0.3 * std::exp(-t / 0.02) + 0.7 * std::exp(-t / 0.08) + 0.1;
    }
    const Quadratic q = from_least_squares(k, y, rows, m);
    RealVector cold(m, 0.0);
    qd::NnlsWorkspace fresh;
    ASSERT_TRUE(qd::nnls_gram(q.h.data(), q.g.data(), m, constrained, cold.data(), fresh).converged);
    for (std::size_t start : {std::size_t{10}, std::size_t{50}, std::size_t{90}}) {
        SCOPED_TRACE(start);
        RealVector x(m, 0.0);
        x[start] = 1.0;
        qd::NnlsWorkspace ws;
        ASSERT_TRUE(qd::nnls_gram(q.h.data(), q.g.data(), m, constrained, x.data(), ws).converged);
        EXPECT_NEAR(x[m - 1], 0.1, 1e-3);
        EXPECT_NEAR(objective(q, x), objective(q, cold), 1e-12 * std::abs(objective(q, cold)));
    }
}

TEST(DistributionNnlsDegenerate, ZeroAndNegativeGradientsGiveZero) {
    // g <= 0 everywhere: x = 0 is optimal (the data point away from every column).
    const RealVector h = {2.0, 1.0, 1.0, 2.0};
    for (const RealVector& g : {RealVector{0.0, 0.0}, RealVector{-1.0, -3.0}}) {
        RealVector x = {5.0, 0.0};
        qd::NnlsWorkspace ws;
        EXPECT_TRUE(qd::nnls_gram(h.data(), g.data(), 2, 2, x.data(), ws).converged);
        EXPECT_EQ(x, (RealVector{0.0, 0.0}));
    }
    // An all-zero H: no column can enter (each is dependent), x stays 0.
    const RealVector zero(4, 0.0);
    const RealVector g = {1.0, 1.0};
    RealVector x = {0.0, 0.0};
    qd::NnlsWorkspace ws;
    EXPECT_TRUE(qd::nnls_gram(zero.data(), g.data(), 2, 2, x.data(), ws).converged);
    EXPECT_EQ(x, (RealVector{0.0, 0.0}));
}

TEST(DistributionNnlsDegenerate, IterationCapIsReported) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal(0.0, 1.0);
    const std::size_t rows = 30, m = 10;
    RealVector a(rows * m), y(rows);
    for (double& v : a) v = std::abs(normal(rng));
    for (double& v : y) v = std::abs(normal(rng));
    const Quadratic q = from_least_squares(a, y, rows, m);
    RealVector x(m, 0.0);
    qd::NnlsWorkspace ws;
    const qd::NnlsOutcome o = qd::nnls_gram(q.h.data(), q.g.data(), m, m, x.data(), ws, 1);
    EXPECT_FALSE(o.converged);
}

// ---------------------------------------------------------------- inversion of signals

/// 48 echoes at 10 ms spacing; 40 decay times over the default range.
qd::KernelSetup echo_spec(std::size_t grid = 40) {
    qd::KernelSetup setup;
    for (int i = 1; i <= 48; ++i) setup.times.push_back(0.01 * i);
    const qd::GridRange r = qd::default_range(setup.times);
    setup.decay_times = qd::log_grid(r.lo, r.hi, grid);
    return setup;
}

/// Two decays (20 ms, 80 ms; amplitudes 0.2, 0.8) with Gaussian noise of sigma.
RealVector two_decays(const RealVector& times, double sigma, std::uint64_t seed, std::size_t signals) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, sigma);
    RealVector y;
    for (std::size_t s = 0; s < signals; ++s) {
        for (double t : times) y.push_back(0.2 * std::exp(-t / 0.02) + 0.8 * std::exp(-t / 0.08) + normal(rng));
    }
    return y;
}

qd::Results run(const qd::KernelSetup& setup, const RealVector& y, std::size_t signals, qd::Options options,
                const RealVector* weights = nullptr) {
    qd::SignalData data;
    data.values = y.data();
    data.signals = signals;
    data.samples = setup.times.size();
    if (weights != nullptr) {
        data.weights = weights->data();
        data.weight_rows = weights->size() / data.samples;
    }
    return qd::invert_signals(setup, data, options, "inv");
}

double fraction_between(const qd::Results& r, const qd::KernelSetup& setup, std::size_t s, double lo, double hi) {
    double total = 0.0, part = 0.0;
    for (std::size_t j = 0; j < r.grid_points; ++j) {
        const double v = r.spectra[s * r.grid_points + j];
        total += v;
        if (setup.decay_times[j] >= lo && setup.decay_times[j] <= hi) part += v;
    }
    return part / total;
}

TEST(DistributionCriteria, GivenZeroLambdaFitsExactDataToRounding) {
    // A spectrum of two grid points reproduces data made from those columns.
    const qd::KernelSetup setup = echo_spec();
    const RealVector k = qd::kernel_matrix(setup);
    RealVector y(setup.times.size());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = 0.3 * k[i * 40 + 10] + 0.7 * k[i * 40 + 25];
    qd::Options o;
    o.criterion = qd::Criterion::given;
    o.lambda = 0.0;
    const qd::Results r = run(setup, y, 1, o);
    EXPECT_EQ(r.status[0], qd::Status::ok);
    EXPECT_LT(r.chi2[0], 1e-20);
    double total = 0.0;
    for (double v : r.spectra) total += v;
    EXPECT_NEAR(total, 1.0, 1e-6);
}

TEST(DistributionCriteria, Chi2CriterionHitsItsFactor) {
    const qd::KernelSetup setup = echo_spec();
    const RealVector y = two_decays(setup.times, 0.01, 7, 6);
    for (double factor : {1.02, 1.1}) {
        SCOPED_TRACE(factor);
        qd::Options o;
        o.criterion = qd::Criterion::chi2;
        o.chi2_factor = factor;
        o.keep_curves = true;
        const qd::Results r = run(setup, y, 6, o);
        for (std::size_t s = 0; s < 6; ++s) {
            ASSERT_EQ(r.status[s], qd::Status::ok);
            EXPECT_NEAR(r.chi2[s] / r.chi2_min[s], factor, 1e-3 * factor) << s;
            EXPECT_GE(r.chi2[s] / r.chi2_min[s], factor * (1.0 - 1e-12)) << s;
            EXPECT_GT(r.lambda[s], 0.0);
            // The short decay is seen in a few echoes only: a coarse check that it is there.
            EXPECT_NEAR(fraction_between(r, setup, s, 0.005, 0.04), 0.2, 0.12) << s;
        }
        EXPECT_EQ(r.curves[0].lambda.front(), 0.0);
    }
}

TEST(DistributionCriteria, Chi2CriterionAtTheEndsOfItsSearch) {
    // A factor no lambda reaches ends at the largest lambda searched, 10 x the kernel's
    // scale sqrt(tr(K^T K) / m); exact data (chi2(0) at rounding) aim at the floor
    // 1e-14 |y|^2 and still end regularised, at or above their target.
    const qd::KernelSetup setup = echo_spec();
    const RealVector k = qd::kernel_matrix(setup);
    double trace = 0.0;
    for (double v : k) trace += v * v;
    const double scale = std::sqrt(trace / 40.0);
    RealVector exact(48);
    double y2 = 0.0;
    for (std::size_t i = 0; i < 48; ++i) {
        exact[i] = 0.3 * k[i * 40 + 10] + 0.7 * k[i * 40 + 25];
        y2 += exact[i] * exact[i];
    }
    struct Case {
        const char* name;
        RealVector y;
        double factor;
    };
    const Case cases[] = {
        {"out of reach", two_decays(setup.times, 0.01, 5, 1), 1e12},
        {"exact data", exact, 1.02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qd::Options o;
        o.criterion = qd::Criterion::chi2;
        o.chi2_factor = c.factor;
        const qd::Results r = run(setup, c.y, 1, o);
        ASSERT_EQ(r.status[0], qd::Status::ok);
        EXPECT_GT(r.lambda[0], 0.0);
        if (c.factor > 1e6) {
            EXPECT_NEAR(r.lambda[0], 10.0 * scale, 1e-12 * scale);
            EXPECT_LT(r.chi2[0], c.factor * r.chi2_min[0]);
        } else {
            const double target = c.factor * std::max(r.chi2_min[0], 1e-14 * y2);
            EXPECT_GE(r.chi2[0], target * (1.0 - 1e-12));
            EXPECT_LT(r.chi2[0], target * 1.01);
        }
    }
}

TEST(DistributionCriteria, GcvChoosesTheMinimumOfItsCurve) {
    const qd::KernelSetup setup = echo_spec();
    const RealVector y = two_decays(setup.times, 0.005, 11, 3);
    for (qd::Penalty penalty : {qd::Penalty::identity, qd::Penalty::smooth}) {
        qd::KernelSetup s2 = setup;
        s2.penalty = penalty;
        qd::Options o;
        o.criterion = qd::Criterion::gcv;
        o.keep_curves = true;
        const qd::Results r = run(s2, y, 3, o);
        for (std::size_t s = 0; s < 3; ++s) {
            const qd::Curve& c = r.curves[s];
            double best = std::numeric_limits<double>::infinity();
            double best_lambda = 0.0;
            for (std::size_t k = 0; k < c.lambda.size(); ++k) {
                if (c.criterion[k] < best) {
                    best = c.criterion[k];
                    best_lambda = c.lambda[k];
                }
            }
            EXPECT_EQ(r.lambda[s], best_lambda);
            // Not at the ends of the path: noise of 0.5 % asks for some smoothing.
            const double lo = *std::min_element(c.lambda.begin(), c.lambda.end());
            const double hi = *std::max_element(c.lambda.begin(), c.lambda.end());
            EXPECT_GT(r.lambda[s], lo * 10.0);
            EXPECT_LT(r.lambda[s], hi / 10.0);
            EXPECT_GT(r.dof[s], 1.0);
            EXPECT_LT(r.dof[s], 20.0);
        }
    }
}

TEST(DistributionCriteria, LcurveFindsTheCornerOfANoisyDecay) {
    const qd::KernelSetup setup = echo_spec();
    const RealVector y = two_decays(setup.times, 0.01, 3, 2);
    qd::Options o;
    o.criterion = qd::Criterion::lcurve;
    o.keep_curves = true;
    const qd::Results r = run(setup, y, 2, o);
    for (std::size_t s = 0; s < 2; ++s) {
        EXPECT_EQ(r.corner[s], 1);
        const qd::Curve& c = r.curves[s];
        double best = -1.0;
        for (std::size_t k = 0; k < c.lambda.size(); ++k) {
            if (std::isfinite(c.criterion[k]) && c.criterion[k] > best) best = c.criterion[k];
        }
        EXPECT_GE(best, qd::kMinCornerCurvature);
        // The corner balances the two norms: chi2 near the noise (48 x 0.01^2), not far above.
        EXPECT_LT(r.chi2[s], 48 * 1e-4 * 3.0);
    }
}

TEST(DistributionStatus, NonFiniteAndZeroSignalsKeepTheirStatus) {
    const qd::KernelSetup setup = echo_spec();
    RealVector y = two_decays(setup.times, 0.01, 1, 4);
    y[48 + 5] = std::nan("");
    for (std::size_t i = 0; i < 48; ++i) y[2 * 48 + i] = 0.0;
    y[3 * 48 + 1] = std::numeric_limits<double>::infinity();
    for (qd::Criterion c : {qd::Criterion::chi2, qd::Criterion::gcv, qd::Criterion::lcurve}) {
        qd::Options o;
        o.criterion = c;
        const qd::Results r = run(setup, y, 4, o);
        EXPECT_EQ(r.status[0], qd::Status::ok);
        EXPECT_EQ(r.status[1], qd::Status::non_finite);
        EXPECT_EQ(r.status[2], qd::Status::no_signal);
        EXPECT_EQ(r.status[3], qd::Status::non_finite);
        EXPECT_TRUE(std::isnan(r.spectra[40]));
        EXPECT_TRUE(std::isnan(r.lambda[1]));
        EXPECT_EQ(r.spectra[2 * 40], 0.0);
        EXPECT_TRUE(std::isnan(r.lambda[2]));
    }
}

TEST(DistributionStatus, AdversarialSignalsNeverFail) {
    // Spikes, one count, huge and tiny values, alternating signs, a constant.
    const qd::KernelSetup base = echo_spec(60);
    std::vector<RealVector> signals;
    RealVector spike(48, 0.0);
    spike[0] = 1e6;
    signals.push_back(spike);
    RealVector late(48, 0.0);
    late[47] = 1.0;
    signals.push_back(late);
    signals.push_back(RealVector(48, 1e300));
    signals.push_back(RealVector(48, 1e-300));
    RealVector alternating(48);
    for (std::size_t i = 0; i < 48; ++i) alternating[i] = i % 2 == 0 ? 1.0 : -1.0;
    signals.push_back(alternating);
    signals.push_back(RealVector(48, -2.0));
    RealVector y;
    for (const RealVector& s : signals) y.insert(y.end(), s.begin(), s.end());
    for (bool background : {false, true}) {
        for (qd::Penalty penalty : {qd::Penalty::identity, qd::Penalty::smooth}) {
            for (qd::Criterion c : {qd::Criterion::chi2, qd::Criterion::gcv, qd::Criterion::lcurve}) {
                qd::KernelSetup setup = base;
                setup.background = background;
                setup.penalty = penalty;
                qd::Options o;
                o.criterion = c;
                const qd::Results r = run(setup, y, signals.size(), o);
                for (std::size_t s = 0; s < signals.size(); ++s) {
                    for (std::size_t j = 0; j < 60; ++j) {
                        const double v = r.spectra[s * 60 + j];
                        if (r.status[s] == qd::Status::ok) {
                            EXPECT_GE(v, 0.0);
                        }
                        EXPECT_FALSE(std::isinf(v));
                    }
                }
            }
        }
    }
}

TEST(DistributionInput, RefusesBadBatches) {
    const qd::KernelSetup setup = echo_spec();
    const RealVector y = two_decays(setup.times, 0.01, 1, 2);
    const RealVector negative(48, -1.0);
    const RealVector wrong_rows(3 * 48, 1.0);
    struct Case {
        const char* name;
        qd::Options options;
        const RealVector* weights;
        std::size_t samples;
        const char* message;
    };
    qd::Options given;
    given.criterion = qd::Criterion::given;
    given.lambda = -1.0;
    qd::Options factor;
    factor.chi2_factor = 1.0;
    qd::Options nan_factor;
    nan_factor.chi2_factor = std::nan("");
    const Case cases[] = {
        {"negative lambda", given, nullptr, 48, "inv: lambda must be finite and non-negative"},
        {"factor 1", factor, nullptr, 48, "inv: chi2_factor must be finite and greater than 1"},
        {"NaN factor", nan_factor, nullptr, 48, "inv: chi2_factor must be finite and greater than 1"},
        {"negative weights", qd::Options{}, &negative, 48, "inv: weights must not be negative"},
        {"weight rows", qd::Options{}, &wrong_rows, 48,
         "inv: weights must have shape (samples,) or (signals, samples)"},
        {"samples", qd::Options{}, nullptr, 47, "inv: signals must have as many samples as times"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qd::SignalData data;
        data.values = y.data();
        data.signals = 2;
        data.samples = c.samples;
        if (c.weights != nullptr) {
            data.weights = c.weights->data();
            data.weight_rows = c.weights->size() / 48;
        }
        try {
            qd::invert_signals(setup, data, c.options, "inv");
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(DistributionParallel, ResultsAreTheSameBitsForEveryThreadCount) {
    qd::KernelSetup setup = echo_spec();
    setup.background = true;
    const std::size_t signals = 23;
    const RealVector y = two_decays(setup.times, 0.01, 99, signals);
    RealVector weights(signals * 48);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 + 0.01 * static_cast<double>(i % 7);
    for (qd::Criterion c : {qd::Criterion::chi2, qd::Criterion::gcv}) {
        const std::vector<const RealVector*> weightings = {nullptr, &weights};
        for (const RealVector* w : weightings) {
            qd::Options o;
            o.criterion = c;
            o.threads = 1;
            const qd::Results one = run(setup, y, signals, o, w);
            for (std::size_t threads : {2u, 3u, 8u}) {
                o.threads = threads;
                const qd::Results many = run(setup, y, signals, o, w);
                EXPECT_EQ(std::memcmp(one.spectra.data(), many.spectra.data(), one.spectra.size() * sizeof(double)),
                          0);
                EXPECT_EQ(std::memcmp(one.lambda.data(), many.lambda.data(), signals * sizeof(double)), 0);
                EXPECT_EQ(std::memcmp(one.chi2.data(), many.chi2.data(), signals * sizeof(double)), 0);
                EXPECT_EQ(std::memcmp(one.background.data(), many.background.data(), signals * sizeof(double)), 0);
            }
        }
    }
}

}  // namespace

namespace {

// A batch reuses what its earlier signals computed at the same lambda (their sets as
// starts, their factors' rows and effective parameters from the memo, which fills and
// is emptied on the way): each signal must still get the bits it gets alone.
TEST(DistributionParallel, EachSignalGetsTheBitsItGetsAlone) {
    for (bool background : {false, true}) {
        qd::KernelSetup setup = echo_spec();
        setup.background = background;
        const std::size_t signals = 400;
        const RealVector y = two_decays(setup.times, 0.01, 5, signals);
        for (qd::Criterion c : {qd::Criterion::given, qd::Criterion::chi2}) {
            SCOPED_TRACE(background);
            qd::Options o;
            o.criterion = c;
            o.lambda = 0.05;
            o.threads = 1;
            const qd::Results batch = run(setup, y, signals, o);
            for (std::size_t s = 0; s < signals; s += 7) {
                const RealVector one(y.begin() + static_cast<std::ptrdiff_t>(s * 48),
                                     y.begin() + static_cast<std::ptrdiff_t>((s + 1) * 48));
                const qd::Results alone = run(setup, one, 1, o);
                const std::size_t g = batch.grid_points;
                EXPECT_EQ(std::memcmp(alone.spectra.data(), batch.spectra.data() + s * g, g * sizeof(double)), 0) << s;
                EXPECT_EQ(alone.dof[0], batch.dof[s]) << s;
                EXPECT_EQ(alone.chi2[0], batch.chi2[s]) << s;
                EXPECT_EQ(alone.lambda[0], batch.lambda[s]) << s;
                EXPECT_EQ(alone.background[0], batch.background[s]) << s;
            }
        }
    }
}

// The memo of factor rows: rows are found under the prefix they were stored with, the
// budget ends the adding, and a new binding (or a full memo) empties it.
TEST(DistributionFactorMemo, FindsStoredRowsAndEmptiesOnANewBinding) {
    qd::FactorMemo memo;
    const int gram = 0;
    memo.bind(&gram, 1.0, 4);
    const double r0[] = {2.0};
    const double r1[] = {0.5, 3.0};
    const std::int32_t a = memo.add(qd::FactorMemo::kNone, 2, r0);
    ASSERT_NE(a, qd::FactorMemo::kNone);
    const std::int32_t b = memo.add(a, 3, r1);
    ASSERT_NE(b, qd::FactorMemo::kNone);
    EXPECT_EQ(memo.find(qd::FactorMemo::kNone, 2), a);
    EXPECT_EQ(memo.find(a, 3), b);
    EXPECT_EQ(memo.find(qd::FactorMemo::kNone, 3), qd::FactorMemo::kNone);  // another prefix
    EXPECT_EQ(memo.find(b, 3), qd::FactorMemo::kNone);
    EXPECT_EQ(memo.row(b)[0], 0.5);
    EXPECT_EQ(memo.row(b)[1], 3.0);
    EXPECT_TRUE(std::isnan(memo.value(b)));
    const std::uint64_t generation = memo.generation();
    memo.bind(&gram, 1.0, 4);  // the same binding keeps the rows
    EXPECT_EQ(memo.find(a, 3), b);
    EXPECT_EQ(memo.generation(), generation);
    memo.bind(&gram, 2.0, 4);  // another lambda empties it
    EXPECT_EQ(memo.find(qd::FactorMemo::kNone, 2), qd::FactorMemo::kNone);
    EXPECT_NE(memo.generation(), generation);
    // Adding until the budget is spent: then nothing more is stored, and the next
    // binding, even to the same matrix, starts empty.
    std::int32_t parent = qd::FactorMemo::kNone;
    std::size_t stored = 0;
    for (std::size_t depth = 0; depth < 100000; ++depth) {
        const RealVector row(depth + 1, 1.0);
        const std::int32_t n = memo.add(parent, depth % 4, row.data());
        if (n == qd::FactorMemo::kNone) break;
        EXPECT_EQ(memo.row(n)[depth], 1.0);
        parent = n;
        ++stored;
    }
    EXPECT_LT(stored, 100000u);
    const std::uint64_t full = memo.generation();
    memo.bind(&gram, 2.0, 4);
    EXPECT_NE(memo.generation(), full);
    EXPECT_EQ(memo.find(qd::FactorMemo::kNone, 0), qd::FactorMemo::kNone);
}

TEST(DistributionWeights, SharedWeightsGiveTheBitsOfTheSameWeightsPerSignal) {
    // Shared weights share the Gram matrix and the cold start's factor between signals;
    // the same weights given per signal rebuild both for each one.
    const qd::KernelSetup setup = echo_spec();
    const std::size_t signals = 5;
    const RealVector y = two_decays(setup.times, 0.01, 17, signals);
    RealVector shared(48);
    for (std::size_t i = 0; i < 48; ++i) shared[i] = 50.0 + static_cast<double>(i);
    RealVector per_signal;
    for (std::size_t s = 0; s < signals; ++s) per_signal.insert(per_signal.end(), shared.begin(), shared.end());
    for (qd::Criterion c : {qd::Criterion::given, qd::Criterion::gcv, qd::Criterion::lcurve, qd::Criterion::chi2}) {
        qd::Options o;
        o.criterion = c;
        o.lambda = 0.3;
        const qd::Results a = run(setup, y, signals, o, &shared);
        const qd::Results b = run(setup, y, signals, o, &per_signal);
        EXPECT_EQ(std::memcmp(a.spectra.data(), b.spectra.data(), a.spectra.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(a.lambda.data(), b.lambda.data(), signals * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(a.dof.data(), b.dof.data(), signals * sizeof(double)), 0);
    }
}

}  // namespace

namespace {

bool same_bits(const RealVector& a, const RealVector& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(DistributionKernels, TheVectorBuildGivesTheBitsOfTheBaseline) {
    // The AVX2 build of the solver (taken where the processor has it) must compute the
    // same operations in the same order as the baseline one: every result the same bits,
    // for each criterion, both penalties, a background, per-signal weights, and grids whose
    // positive sets run past a multiple of four (the vector width) and below it.
    qd::KernelSetup base = echo_spec(100);
    const std::size_t signals = 12;
    RealVector y = two_decays(base.times, 0.01, 31, signals);
    for (std::size_t i = 0; i < 48; ++i) y[5 * 48 + i] = i == 0 ? 1e3 : 0.0;  // a spike among decays
    RealVector weights(signals * 48);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 80.0 + static_cast<double>(i % 11);
    for (std::size_t grid : {7u, 100u}) {
        for (bool background : {false, true}) {
            for (qd::Penalty penalty : {qd::Penalty::identity, qd::Penalty::smooth}) {
                for (qd::Criterion c :
                     {qd::Criterion::given, qd::Criterion::chi2, qd::Criterion::gcv, qd::Criterion::lcurve}) {
                    const std::vector<const RealVector*> weightings = {nullptr, &weights};
                    for (const RealVector* w : weightings) {
                        qd::KernelSetup setup = base;
                        const qd::GridRange r = qd::default_range(setup.times, background);
                        setup.decay_times = qd::log_grid(r.lo, r.hi, grid);
                        setup.background = background;
                        setup.penalty = penalty;
                        qd::Options o;
                        o.criterion = c;
                        o.lambda = 0.05;
                        o.threads = 1;
                        const qd::Results vector = run(setup, y, signals, o, w);
                        o.vector_kernels = false;
                        const qd::Results baseline = run(setup, y, signals, o, w);
                        SCOPED_TRACE(testing::Message() << "grid " << grid << " background " << background
                                                        << " penalty " << static_cast<int>(penalty) << " criterion "
                                                        << static_cast<int>(c) << " weights " << (w != nullptr));
                        EXPECT_TRUE(same_bits(vector.spectra, baseline.spectra));
                        EXPECT_TRUE(same_bits(vector.background, baseline.background));
                        EXPECT_TRUE(same_bits(vector.lambda, baseline.lambda));
                        EXPECT_TRUE(same_bits(vector.chi2, baseline.chi2));
                        EXPECT_TRUE(same_bits(vector.dof, baseline.dof));
                    }
                }
            }
        }
    }
}

}  // namespace

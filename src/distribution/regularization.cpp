// One signal: solves along the regularisation path with warm starts, and the
// choice of lambda by the chi2 criterion, generalised cross-validation, the
// L-curve corner, or as given.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "distribution_internal.hpp"
#include "../engine/processor.hpp"

namespace quandrel::distribution::detail {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
/// The chi2 criterion stops when chi2 is within this fraction of its target, or the
/// bracket of ln lambda is narrower than kChi2LogLambdaTolerance.
constexpr double kChi2Tolerance = 1e-4;
constexpr double kChi2LogLambdaTolerance = 1e-4;
constexpr int kChi2MaxSteps = 40;
/// The chi2 search starts at this fraction of lambda's unit: near the middle of the
/// lambdas the criterion chooses on multi-echo decays at SNR 100 (0.016-0.064 of the
/// unit for 10-90 % of the signals, 32 or 48 echoes), so that the next step most often
/// brackets the target (5.1-5.4 solves per signal instead of 5.9-6.0 from 0.01).
constexpr double kChi2FirstGuess = 3e-2;
/// Slope of F (see choose_chi2) per e-fold of lambda before two solves have measured
/// it, and the range a measured one is kept in: chi2 - chi2(0) grows as lambda^4 for
/// a small lambda, more slowly as the positive set changes (about 2 measured between
/// the first guess and the answer on those decays).
constexpr double kChi2Slope = 1.5;
constexpr double kChi2MinSlope = 0.25;
constexpr double kChi2MaxSlope = 4.0;
/// A step from one side aims this far past the target in F (ln of the excess): a
/// tenth of the excess, so the next solve most likely closes the bracket.
constexpr double kChi2Overshoot = 0.1;
/// Golden-section steps refining the GCV minimum between its grid neighbours
/// (0.618^12: the bracket of ln lambda shrinks below 0.006 of a grid step).
constexpr int kGcvRefineSteps = 12;
/// The L-curve is sampled twice as densely as the GCV grid: its curvature comes
/// from finite differences of the samples.
constexpr double kLcurveDensity = 2.0;
/// Slowest motion along the L-curve, in e-folds of a norm per e-fold of lambda, at
/// which its curvature is measured.
constexpr double kLcurveMinSpeed = 1e-2;

struct Point {
    double lambda = 0.0;
    double chi2 = 0.0;
    double penalty = 0.0;
};

class PathSolver {
public:
    PathSolver(const WeightedProblem& p, const Options& options, SignalWork& w) : p_(p), options_(options), w_(w) {
        const std::size_t n = p.samples;
        const std::size_t c = p.columns;
        w_.g.resize(c);
        if (w_.columns.size() != c) {
            w_.columns.resize(c);
            for (std::size_t j = 0; j < c; ++j) w_.columns[j] = j;
        }
        dots(p.at, n, w_.columns.data(), c, p.y, n, w_.g.data());
        w_.x.assign(c, 0.0);
        w_.residual.resize(n);
        // H = A^T A + lambda^2 L^T L differs from A^T A on the penalty's band only: the
        // copy is made once per Gram matrix, each solve rewrites the band.
        if (!p.gram_shared || w_.h_source != p.gram) {
            w_.h.assign(p.gram, p.gram + c * c);
            w_.h_source = p.gram_shared ? p.gram : nullptr;
        }
    }

    /// Solves at lambda, starting from the current solution's positive set (a warm
    /// start). A first solve of a signal (cold) starts from the positive set of the
    /// previous signal's first solve at the same lambda on the same shared A^T A, when
    /// there was one (its factor is reused: neighbouring signals mostly share their
    /// sets): still in the solver when that was the previous signal's last solve, else
    /// from its snapshot (keep_start: this solve leaves one for the next signal).
    /// Otherwise a regularised cold start begins from every grid point (the regularised
    /// solution is dense, so dropping the few that turn negative beats adding the many)
    /// and an unregularised one from none. The solver's result depends on the final set
    /// only, so the start changes the work, not the bits.
    Point solve(double lambda, bool cold = false, bool keep_start = false) {
        const std::size_t c = p_.columns;
        const double l2 = lambda * lambda;
        for (const PenaltyEntry& e : *p_.penalty) {
            const std::size_t k = e.row * c + e.col;
            w_.h[k] = p_.gram[k] + l2 * e.value;
        }
        StartSnapshot& snapshot = w_.starts[lambda > 0.0 ? 1 : 0];
        const bool shared = cold && p_.gram_shared;
        const bool in_solver = shared && w_.last_gram == p_.gram && lambda == w_.last_lambda;
        const bool from_snapshot = shared && !in_solver && snapshot.gram == p_.gram && lambda == snapshot.lambda;
        if (from_snapshot) restore(snapshot);
        const bool neighbour = in_solver || from_snapshot;
        if (neighbour) {
            std::fill(w_.x.begin(), w_.x.end(), 0.0);
            for (std::size_t j : w_.nnls.passive) w_.x[j] = 1.0;
        } else if (cold) {
            std::fill(w_.x.begin(), w_.x.end(), lambda > 0.0 ? 1.0 : 0.0);
        }
        // The lambdas of first solves are the same for every signal of the batch: their
        // factors' rows are kept for the next signals.
        FactorMemo* memo = nullptr;
        if (shared) {
            memo = &w_.memos[lambda > 0.0 ? 1 : 0];
            memo->bind(p_.gram, lambda, c);
        }
        w_.nnls.memo = memo;
        w_.nnls.same_matrix = neighbour;
        w_.nnls.vector_kernels = options_.vector_kernels;
        w_.nnls.start_factor = cold && !neighbour && lambda > 0.0 && p_.full_factor != nullptr &&
                                       lambda == p_.full_factor_lambda
                                   ? p_.full_factor
                                   : nullptr;
        const NnlsOutcome o =
            nnls_gram(w_.h.data(), w_.g.data(), c, p_.constrained, w_.x.data(), w_.nnls, options_.max_iterations);
        if (!o.converged) converged_ = false;
        factor_lambda_ = o.converged ? lambda : kNaN;
        w_.last_lambda = factor_lambda_;
        w_.last_gram = p_.gram_shared ? p_.gram : nullptr;
        if (keep_start && cold && p_.gram_shared) save(snapshot, o.converged ? lambda : kNaN);
        return measure(lambda);
    }

    /// chi2 and penalty of the current x (zero off its positive set): the residual
    /// y - A x as y less a multiple of each positive column of A.
    Point measure(double lambda) {
        const std::size_t n = p_.samples;
        Point out;
        out.lambda = lambda;
        double* __restrict r = w_.residual.data();
        std::copy(p_.y, p_.y + n, r);
        // Four columns per pass over r; each r_i still takes them one at a time, in order.
        const std::vector<std::size_t>& set = w_.nnls.passive;
        std::size_t k = 0;
        for (; k + 4 <= set.size(); k += 4) {
            const double* __restrict c0 = p_.at + set[k] * n;
            const double* __restrict c1 = p_.at + set[k + 1] * n;
            const double* __restrict c2 = p_.at + set[k + 2] * n;
            const double* __restrict c3 = p_.at + set[k + 3] * n;
            const double x0 = w_.x[set[k]], x1 = w_.x[set[k + 1]], x2 = w_.x[set[k + 2]], x3 = w_.x[set[k + 3]];
            for (std::size_t i = 0; i < n; ++i) r[i] = (((r[i] - c0[i] * x0) - c1[i] * x1) - c2[i] * x2) - c3[i] * x3;
        }
        for (; k < set.size(); ++k) {
            const double* __restrict column = p_.at + set[k] * n;
            const double xj = w_.x[set[k]];
            for (std::size_t i = 0; i < n; ++i) r[i] -= column[i] * xj;
        }
        out.chi2 = dot(r, r, n);
        for (const PenaltyEntry& e : *p_.penalty) out.penalty += w_.x[e.row] * e.value * w_.x[e.col];
        return out;
    }

    /// Effective parameters of the last solve: tr(H_PP^-1 (A^T A)_PP) on its positive
    /// set P, the trace of the influence matrix of the linear problem on P, as
    /// p - lambda^2 tr(H_PP^-1 (L^T L)_PP) from the solver's Cholesky factor F of H_PP.
    /// With X = F^-1, H_PP^-1 = X^T X, so tr(H_PP^-1 B) = sum over the entries B_ab of
    /// B_ab (X^T X)_ab = B_ab sum_k X_ka X_kb.
    double dof() {
        const std::vector<std::size_t>& set = w_.nnls.passive;
        const std::size_t q = set.size();
        if (q == 0) return 0.0;
        if (!std::isfinite(factor_lambda_)) return kNaN;
        // A set solved before at this lambda: its factor, and so its dof, are the same.
        FactorMemo* memo = w_.nnls.memo;
        const std::int32_t node = memo != nullptr ? w_.nnls.node[q - 1] : FactorMemo::kNone;
        if (node != FactorMemo::kNone && !std::isnan(memo->value(node))) return memo->value(node);
        const double out = dof_from_factor();
        if (node != FactorMemo::kNone) memo->value(node) = out;
        return out;
    }

    double dof_from_factor() {
        const std::vector<std::size_t>& set = w_.nnls.passive;
        const std::size_t q = set.size();
        const std::size_t c = p_.columns;
        const double* f = w_.nnls.factor.data();
        // X = F^-1 row by row: X_a = (e_a - sum_{k<a} F_ak X_k) / F_aa, each X_k
        // non-zero on its first k + 1 entries only.
        RealVector& inv = w_.inverse;
        inv.resize(q * q);
        for (std::size_t a = 0; a < q; ++a) {
            // Rows of X are distinct (k < a): restrict lets the update vectorise.
            double* __restrict xa = inv.data() + a * q;
            const double* fa = f + a * c;
            std::fill(xa, xa + a, 0.0);
            xa[a] = 1.0;
            for (std::size_t k = 0; k < a; ++k) {
                const double* __restrict xk = inv.data() + k * q;
                const double fak = fa[k];
                for (std::size_t b = 0; b <= k; ++b) xa[b] -= fak * xk[b];
            }
            const double d = fa[a];
            for (std::size_t b = 0; b <= a; ++b) xa[b] /= d;
        }
        // Positions of the grid points in the positive set (c: not in it).
        std::vector<std::size_t>& position = w_.position;
        position.assign(c, c);
        for (std::size_t a = 0; a < q; ++a) position[set[a]] = a;
        double trace = 0.0;
        for (const PenaltyEntry& e : *p_.penalty) {
            const std::size_t a = position[e.row];
            const std::size_t b = position[e.col];
            if (a == c || b == c) continue;
            double hinv = 0.0;  // (H_PP^-1)_ab
            for (std::size_t k = std::max(a, b); k < q; ++k) hinv += inv[k * q + a] * inv[k * q + b];
            trace += e.value * hinv;
        }
        return static_cast<double>(q) - factor_lambda_ * factor_lambda_ * trace;
    }

    bool converged() const { return converged_; }

private:
    /// Keeps the solver's set and factor (complete on return from nnls_gram).
    void save(StartSnapshot& snapshot, double lambda) {
        const NnlsWorkspace& ws = w_.nnls;
        const std::size_t q = ws.passive.size();
        const std::size_t c = p_.columns;
        snapshot.lambda = lambda;
        snapshot.gram = p_.gram;
        snapshot.passive = ws.passive;
        snapshot.factor.resize(q * (q + 1) / 2);
        double* out = snapshot.factor.data();
        for (std::size_t a = 0; a < q; ++a) out = std::copy(ws.factor.data() + a * c, ws.factor.data() + a * c + a + 1, out);
    }

    /// Puts a snapshot's set and factor into the solver, as if its solve had just ended.
    void restore(const StartSnapshot& snapshot) {
        NnlsWorkspace& ws = w_.nnls;
        const std::size_t q = snapshot.passive.size();
        const std::size_t c = p_.columns;
        ws.passive = snapshot.passive;
        ws.known.resize(q);
        ws.node.assign(q, FactorMemo::kNone);  // rows not (yet) tied to the memo's nodes
        ws.factor.resize(c * c);
        const double* in = snapshot.factor.data();
        for (std::size_t a = 0; a < q; ++a) {
            std::copy(in, in + a + 1, ws.factor.data() + a * c);
            in += a + 1;
            ws.known[a] = a + 1;
        }
    }

public:

private:
    const WeightedProblem& p_;
    const Options& options_;
    SignalWork& w_;
    bool converged_ = true;
    double factor_lambda_ = kNaN;  ///< lambda of the solver's current factor
};

void record(Curve* curve, const Point& pt, double criterion) {
    if (curve == nullptr) return;
    curve->lambda.push_back(pt.lambda);
    curve->chi2.push_back(pt.chi2);
    curve->penalty.push_back(pt.penalty);
    curve->criterion.push_back(criterion);
}

/// The grid of lambda for GCV and the L-curve, from the largest down (warm starts
/// from a dense positive set towards a sparse one).
RealVector path(double scale, double density) {
    const double per_decade = kPathPointsPerDecade * density;
    const auto steps = static_cast<std::size_t>(std::lround((kPathLastDecade - kPathFirstDecade) * per_decade));
    RealVector out(steps + 1);
    out[0] = scale * std::pow(10.0, kPathLastDecade);
    for (std::size_t k = 1; k <= steps; ++k) {
        out[k] = scale * std::pow(10.0, kPathLastDecade - static_cast<double>(k) / per_decade);
    }
    return out;
}

SignalOutcome choose_chi2(PathSolver& s, const WeightedProblem& p, const Options& options, Curve* curve) {
    SignalOutcome out;
    const Point zero = s.solve(0.0, true);
    record(curve, zero, 1.0);
    out.chi2_min = zero.chi2;
    double y2 = 0.0;
    for (std::size_t i = 0; i < p.samples; ++i) y2 += p.y[i] * p.y[i];
    // An exact fit has chi2(0) = 0; the target then keeps a rounding-sized misfit.
    const double reference = std::max(zero.chi2, 1e-14 * y2);
    const double target = options.chi2_factor * reference;
    // The search runs on F(u) = ln(chi2 / reference - 1) - ln(factor - 1) over
    // u = ln lambda: the growth of chi2 is close to a power of lambda (the fourth for
    // a small lambda, a lower one where the positive set thins out), so F is nearly
    // straight and a secant lands close. F is -inf where chi2 has not grown at all.
    // The root is aimed at half the tolerance above the target, so that the last solve
    // most likely lands on the bracket's upper end, which is the answer.
    const double log_excess = std::log(options.chi2_factor - 1.0) +
                              0.5 * kChi2Tolerance * options.chi2_factor / (options.chi2_factor - 1.0);
    auto gap = [&](const Point& pt) {
        const double excess = pt.chi2 / reference - 1.0;
        return excess > 0.0 ? std::log(excess) - log_excess : -std::numeric_limits<double>::infinity();
    };
    auto log_lambda = [](const Point& pt) { return std::log(pt.lambda); };
    const double u_first = std::log(p.scale) + kPathFirstDecade * std::log(10.0);
    const double u_last = std::log(p.scale) + kPathLastDecade * std::log(10.0);

    Point lo = zero;  // chi2 below target (lambda = 0 until a regularised one is)
    Point hi;         // chi2 at or above target, once have_hi
    bool have_hi = false;
    double flo = 0.0, fhi = 0.0;  // F at the bracket's ends (Illinois: halved when an end is kept)
    int side = 0;
    Point last_point = zero;
    double last_gap = -std::numeric_limits<double>::infinity();
    double slope = kChi2Slope;
    auto take = [&](const Point& pt) {
        record(curve, pt, pt.chi2 / reference);
        const double f = gap(pt);
        // The local slope of F from the last two regularised solves, where both moved chi2.
        if (last_point.lambda > 0.0 && std::isfinite(f) && std::isfinite(last_gap) && pt.lambda != last_point.lambda) {
            const double est = (f - last_gap) / (log_lambda(pt) - log_lambda(last_point));
            slope = std::min(std::max(est, kChi2MinSlope), kChi2MaxSlope);
        }
        if (pt.chi2 >= target) {
            if (side == 1) flo *= 0.5;
            hi = pt;
            fhi = f;
            have_hi = true;
            side = 1;
        } else {
            if (side == -1) fhi *= 0.5;
            lo = pt;
            flo = f;
            side = -1;
        }
        last_point = pt;
        last_gap = f;
    };
    take(s.solve(first_regularised_lambda(options, p.scale), true, true));
    for (int step = 0; step < kChi2MaxSteps; ++step) {
        if (have_hi && std::abs(hi.chi2 / target - 1.0) <= kChi2Tolerance) break;
        const bool lo_regularised = lo.lambda > 0.0;
        if (have_hi && lo_regularised && log_lambda(hi) - log_lambda(lo) <= kChi2LogLambdaTolerance) break;
        if (have_hi && !lo_regularised && log_lambda(hi) <= u_first) break;  // reached at the smallest lambda
        if (!have_hi && log_lambda(lo) >= u_last) break;                       // out of reach
        double u = 0.0;
        if (have_hi && lo_regularised && std::isfinite(flo)) {
            // Illinois regula falsi on F inside the bracket.
            const double ulo = log_lambda(lo);
            const double uhi = log_lambda(hi);
            u = uhi - fhi * (uhi - ulo) / (fhi - flo);
            if (!(u > ulo && u < uhi)) u = 0.5 * (ulo + uhi);
        } else if (have_hi && lo_regularised) {
            u = 0.5 * (log_lambda(lo) + log_lambda(hi));  // chi2 has not grown at lo: no secant
        } else {
            // One side only: a secant step past the target by kChi2Overshoot (in F) so
            // that the next solve closes the bracket, at most a decade.
            const Point& from = have_hi ? hi : lo;
            const double f = have_hi ? fhi : flo;
            double du = std::isfinite(f) ? (have_hi ? -(f + kChi2Overshoot) : kChi2Overshoot - f) / slope
                                         : std::log(10.0);
            du = std::max(-std::log(10.0), std::min(std::log(10.0), du));
            u = std::max(u_first, std::min(u_last, log_lambda(from) + du));
            if (have_hi && lo_regularised) u = std::max(u, 0.5 * (log_lambda(from) + log_lambda(lo)));
        }
        take(s.solve(std::exp(u)));
    }
    if (!have_hi) hi = lo;  // the target is out of reach: the largest lambda searched
    // The answer is the bracket's upper end; solve there again unless it was the last solve.
    if (last_point.lambda != hi.lambda) {
        hi = s.solve(hi.lambda);
    }
    out.lambda = hi.lambda;
    out.chi2 = hi.chi2;
    out.penalty = hi.penalty;
    return out;
}

double gcv_value(const Point& pt, double dof, std::size_t n) {
    const double free = static_cast<double>(n) - dof;
    if (!(free > 0.0)) return std::numeric_limits<double>::infinity();
    return static_cast<double>(n) * pt.chi2 / (free * free);
}

SignalOutcome choose_gcv(PathSolver& s, const WeightedProblem& p, SignalWork& w, Curve* curve) {
    const RealVector grid = path(p.scale, 1.0);
    double best_value = std::numeric_limits<double>::infinity();
    Point best;
    std::size_t best_k = 0;
    double best_dof = kNaN;
    bool have_best = false;
    bool first = true;
    auto evaluate = [&](double lambda) {
        const Point pt = s.solve(lambda, first, first);
        first = false;
        const double dof = s.dof();
        const double g = gcv_value(pt, dof, p.samples);
        record(curve, pt, g);
        if (!have_best || g < best_value) {
            have_best = true;
            best_value = g;
            best = pt;
            best_dof = dof;
            w.best = w.x;
        }
        return g;
    };
    for (std::size_t k = 0; k < grid.size(); ++k) {
        const double before = best_value;
        evaluate(grid[k]);
        if (k == 0 || best_value < before) best_k = k;
    }
    if (grid.size() >= 3) {
        // Golden sections in ln lambda between the grid neighbours of the minimum.
        double a = std::log(grid[std::min(best_k + 1, grid.size() - 1)]);
        double b = std::log(grid[best_k == 0 ? 0 : best_k - 1]);
        const double ratio = 0.5 * (std::sqrt(5.0) - 1.0);
        double c = b - ratio * (b - a);
        double d = a + ratio * (b - a);
        double fc = evaluate(std::exp(c));
        double fd = evaluate(std::exp(d));
        for (int step = 0; step < kGcvRefineSteps; ++step) {
            if (fc < fd) {
                b = d;
                d = c;
                fd = fc;
                c = b - ratio * (b - a);
                fc = evaluate(std::exp(c));
            } else {
                a = c;
                c = d;
                fc = fd;
                d = a + ratio * (b - a);
                fd = evaluate(std::exp(d));
            }
        }
    }
    w.x = w.best;
    SignalOutcome out;
    out.dof = best_dof;
    out.lambda = best.lambda;
    out.chi2 = best.chi2;
    out.penalty = best.penalty;
    return out;
}

SignalOutcome choose_lcurve(PathSolver& s, const WeightedProblem& p, Curve* curve) {
    const RealVector grid = path(p.scale, kLcurveDensity);
    const std::size_t count = grid.size();
    std::vector<Point> points(count);
    RealVector rho(count), eta(count);
    // Norms below this are zero for the logarithm: the smallest positive double's square root.
    const double tiny = std::sqrt(std::numeric_limits<double>::min());
    for (std::size_t k = 0; k < count; ++k) {
        points[k] = s.solve(grid[k], k == 0, k == 0);
        rho[k] = std::log(std::max(std::sqrt(points[k].chi2), tiny));
        eta[k] = std::log(std::max(std::sqrt(points[k].penalty), tiny));
    }
    // Curvature of the parametric curve (rho(u), eta(u)), u = ln lambda, by central
    // differences; the grid runs from large lambda to small, so u decreases with k
    // and the sign is turned for a curve traversed with growing lambda.
    const double du = -std::log(10.0) / (kPathPointsPerDecade * kLcurveDensity);
    RealVector kappa(count, kNaN);
    for (std::size_t k = 1; k + 1 < count; ++k) {
        const double r1 = (rho[k + 1] - rho[k - 1]) / (2.0 * du);
        const double e1 = (eta[k + 1] - eta[k - 1]) / (2.0 * du);
        const double r2 = (rho[k + 1] - 2.0 * rho[k] + rho[k - 1]) / (du * du);
        const double e2 = (eta[k + 1] - 2.0 * eta[k] + eta[k - 1]) / (du * du);
        const double speed = r1 * r1 + e1 * e1;
        // Where neither norm moves (the unregularised plateau, or a spectrum crushed to
        // zero) the curvature is the rounding of the norms divided by nearly nothing.
        if (speed > kLcurveMinSpeed * kLcurveMinSpeed) kappa[k] = (r1 * e2 - r2 * e1) / (speed * std::sqrt(speed));
    }
    std::size_t corner = count;
    for (std::size_t k = 1; k + 1 < count; ++k) {
        if (std::isfinite(kappa[k]) && (corner == count || kappa[k] > kappa[corner])) corner = k;
    }
    SignalOutcome out;
    for (std::size_t k = 0; k < count; ++k) record(curve, points[k], kappa[k]);
    if (corner == count) {
        // No curvature anywhere (a straight or degenerate curve): the middle of the path.
        corner = count / 2;
        out.corner = false;
    } else {
        out.corner = kappa[corner] >= kMinCornerCurvature && corner > 1 && corner + 2 < count;
    }
    const Point chosen = s.solve(grid[corner]);
    out.lambda = chosen.lambda;
    out.chi2 = chosen.chi2;
    out.penalty = chosen.penalty;
    return out;
}

}  // namespace

double first_regularised_lambda(const Options& options, double scale) {
    switch (options.criterion) {
    case Criterion::given:
        return options.lambda;
    case Criterion::chi2:
        return scale * kChi2FirstGuess;
    case Criterion::gcv:
    case Criterion::lcurve:
        break;
    }
    return scale * std::pow(10.0, kPathLastDecade);
}

namespace {

SignalOutcome invert_signal(const WeightedProblem& problem, const Options& options, SignalWork& work, Curve* curve) {
    PathSolver solver(problem, options, work);
    SignalOutcome out;
    switch (options.criterion) {
    case Criterion::given: {
        const Point pt = solver.solve(options.lambda, true);
        record(curve, pt, kNaN);
        out.lambda = pt.lambda;
        out.chi2 = pt.chi2;
        out.penalty = pt.penalty;
        break;
    }
    case Criterion::chi2:
        out = choose_chi2(solver, problem, options, curve);
        break;
    case Criterion::gcv:
        out = choose_gcv(solver, problem, work, curve);
        break;
    case Criterion::lcurve:
        out = choose_lcurve(solver, problem, curve);
        break;
    }
    if (options.criterion != Criterion::chi2) out.chi2_min = kNaN;
    if (options.criterion != Criterion::gcv) out.dof = solver.dof();
    out.converged = solver.converged();
    return out;
}

#ifdef QUANDREL_X86_KERNELS
/// The search with every call inlined and compiled for AVX2 (the solver itself
/// dispatches on its own): the same operations in the same order, so the same bits.
__attribute__((target("avx2"), flatten)) SignalOutcome invert_signal_avx2(const WeightedProblem& problem,
                                                                           const Options& options, SignalWork& work,
                                                                           Curve* curve) {
    return invert_signal(problem, options, work, curve);
}
#endif

}  // namespace

SignalOutcome invert_one(const WeightedProblem& problem, const Options& options, SignalWork& work, Curve* curve) {
#ifdef QUANDREL_X86_KERNELS
    if (options.vector_kernels && engine::detail::has_avx2()) return invert_signal_avx2(problem, options, work, curve);
#endif
    return invert_signal(problem, options, work, curve);
}

}  // namespace quandrel::distribution::detail

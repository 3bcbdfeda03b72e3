// The report of a global fit: shared rates and shift, per pixel amplitudes,
// background, objective, chi^2 and the pixel's blocks of the inverse information
// (the shared block with each pixel's own), in the report order of one decay.
#include "shared_report.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "parameter_layout.hpp"

namespace quandrel::engine::detail {
namespace {

/// One pixel's covariance in the report order (A_1, lambda_1, ..., b, delta) from
/// the inverse of its amplitude block, X = F_aa^-1 F_anu (L x q) and the shared
/// block S^-1 of the inverse: cov(a) = F_aa^-1 + X S^-1 X^T, cov(a, nu) = -X S^-1.
void assemble_covariance(const ParameterLayout& layout, const double* faa_inv, const double* x, const double* sinv,
                         double* full) {
    // Internal index i (the L amplitudes first, then the q nonlinear parameters) goes to pos[i] in
    // the report order; x and sinv are row-major (L x q, q x q) and full is m x m. Entries of full
    // that no pos reaches keep what the caller wrote, and both callers zero it first.
    const std::size_t l = layout.linear();
    const std::size_t q = layout.nonlinear();
    const std::size_t m = layout.parameters();
    std::vector<std::size_t> pos(l + q);
    for (std::size_t i = 0; i < l + q; ++i) pos[i] = layout.report_index(i);
    // xs = X S^-1 (L x q) is formed once and serves both the amplitude block and the cross block.
    std::vector<double> xs(l * q);
    for (std::size_t i = 0; i < l; ++i) {
        for (std::size_t c = 0; c < q; ++c) {
            double v = 0.0;
            for (std::size_t r = 0; r < q; ++r) v += x[i * q + r] * sinv[r * q + c];
            xs[i * q + c] = v;
        }
    }
    // cov(a)_ij = F_aa^-1_ij + sum_r (X S^-1)_ir X_jr, written at the permuted positions, so the
    // result is symmetric whenever faa_inv and sinv are.
    for (std::size_t i = 0; i < l; ++i) {
        for (std::size_t j = 0; j < l; ++j) {
            double v = faa_inv[i * l + j];
            for (std::size_t r = 0; r < q; ++r) v += xs[i * q + r] * x[j * q + r];
            full[pos[i] * m + pos[j]] = v;
        }
        // The cross block is written on both sides of the diagonal with the minus sign of -X S^-1.
        for (std::size_t r = 0; r < q; ++r) {
            full[pos[i] * m + pos[l + r]] = -xs[i * q + r];
            full[pos[l + r] * m + pos[i]] = -xs[i * q + r];
        }
    }
    // The shared block is S^-1 itself, only moved to the report positions.
    for (std::size_t r = 0; r < q; ++r) {
        for (std::size_t c = 0; c < q; ++c) full[pos[l + r] * m + pos[l + c]] = sinv[r * q + c];
    }
}

}  // namespace

// Inactive pixels are skipped; summing serially in pixel order gives the same total whatever the
// chunk count.
void sum_chi2(const std::vector<std::uint8_t>& active, FitResults& out) {
    double total = 0.0;
    for (std::size_t p = 0; p < active.size(); ++p) {
        if (active[p]) total += out.chi2[p];
    }
    out.total_chi2 = total;
}

void report_shared_poisson(const PreparedModel& model, const PixelData& data, const std::vector<std::uint8_t>& active,
                           std::size_t chunks, SharedDeviance& deviance, std::int32_t iterations, bool converged,
                           StopReason stop, FitResults& out) {
    const std::size_t n = model.samples;
    const std::size_t k = data.components;
    const std::size_t m = out.parameters;
    const ParameterLayout layout = ParameterLayout::of(model, k);
    const std::size_t l = layout.linear();
    const std::size_t q = deviance.shared_size();
    for (std::size_t j = 0; j < k; ++j) out.rates[j] = deviance.rates()[j];
    out.shift[0] = deviance.shift();
    // !(r > 0) is also true for NaN, so a rate that is not a number counts as zero here.
    const bool rate_zero = std::any_of(out.rates.begin(), out.rates.end(), [](double r) { return !(r > 0.0); });
    deviance.information();
    // Schur complement of the amplitude blocks, summed in pixel order.
    RealVector schur(deviance.shared_block());
    // Each pixel writes only its own slots of inverses and solved, so chunks never share output;
    // the Schur sum is left to the serial loop below.
    RealVector inverses(data.pixels * l * l, 0.0), solved(data.pixels * l * q, 0.0);
    // Starts at 1, so pixels skipped in the parallel loop cannot clear the global flag.
    std::vector<std::uint8_t> determined_pixel(data.pixels, 1);
    run_chunks(data.pixels, chunks, [&](std::size_t first, std::size_t last, std::size_t) {
        RealVector scratch(l * l + 2 * l);
        for (std::size_t p = first; p < last; ++p) {
            // A held pixel (no counts, every mean 0) has no information: its own
            // covariance is not determined, the others' do not depend on it.
            if (!active[p] || deviance.held(p)) continue;
            // pixel_block holds F_aa (L x L) followed directly by F_anu (L x q), both row-major.
            const double* faa = deviance.pixel_block(p);
            const double* fan = faa + l * l;
            double* inv = inverses.data() + p * l * l;
            determined_pixel[p] = symmetric_inverse(faa, l, inv, scratch.data()) ? 1 : 0;
            double* xs = solved.data() + p * l * q;
            // xs = F_aa^-1 F_anu, the X used by assemble_covariance.
            for (std::size_t i = 0; i < l; ++i) {
                for (std::size_t c = 0; c < q; ++c) {
                    double v = 0.0;
                    for (std::size_t j = 0; j < l; ++j) v += inv[i * l + j] * fan[j * q + c];
                    xs[i * q + c] = v;
                }
            }
        }
    });
    bool determined = true;
    // Serial, so the subtraction order, and hence the rounding of the Schur complement, does not
    // depend on how pixels were split into chunks.
    for (std::size_t p = 0; p < data.pixels; ++p) {
        if (!active[p] || deviance.held(p)) continue;
        determined = determined && determined_pixel[p];
        const double* fan = deviance.pixel_block(p) + l * l;
        const double* xs = solved.data() + p * l * q;
        for (std::size_t r = 0; r < q; ++r) {
            for (std::size_t c = 0; c < q; ++c) {
                double v = 0.0;
                // Subtracts (F_anu^T X)_rc, giving S = F_nunu - sum_p F_nua F_aa^-1 F_anu.
                for (std::size_t i = 0; i < l; ++i) v += fan[i * q + r] * xs[i * q + c];
                schur[r * q + c] -= v;
            }
        }
    }
    out.shared_covariance.assign(q * q, 0.0);
    RealVector scratch_inv(q * q + 2 * q);
    // determined ends false if any pixel's amplitude block or S itself could not be inverted.
    determined = symmetric_inverse(schur.data(), q, out.shared_covariance.data(), scratch_inv.data()) && determined;
    // sinv is only read by the chunks below.
    const RealVector& sinv = out.shared_covariance;
    run_chunks(data.pixels, chunks, [&](std::size_t first, std::size_t last, std::size_t) {
        RealVector full(m * m), mu(n);
        for (std::size_t p = first; p < last; ++p) {
            // Held pixels are still reported: their inverses and solved slots stay zero, and their
            // covariance is then replaced by infinity because pixel_determined is false for them.
            if (!active[p]) continue;
            const double* a = deviance.linear(p);
            // Cleared for each pixel, as assemble_covariance writes only the positions in pos.
            std::fill(full.begin(), full.end(), 0.0);
            assemble_covariance(layout, inverses.data() + p * l * l, solved.data() + p * l * q, sinv.data(),
                                full.data());
            const bool finite = to_data_origin(model, k, m, deviance.rates().data(), a, full.data(),
                                               out.amplitudes.data() + p * k, out.covariance.data() + p * m * m);
            // A held pixel gets infinite covariance and, unless an earlier case wins, the singular
            // status.
            const bool pixel_determined = determined && !deviance.held(p);
            if (!pixel_determined) {
                std::fill(out.covariance.begin() + static_cast<std::ptrdiff_t>(p * m * m),
                          out.covariance.begin() + static_cast<std::ptrdiff_t>((p + 1) * m * m),
                          std::numeric_limits<double>::infinity());
            }
            // l > k only when a background column is fitted, in which case it is the linear
            // parameter after the K amplitudes.
            out.background[p] = l > k ? a[k] : model.background_value;
            deviance.means(a, mu.data());
            const double* y = data.values + p * n;
            double chi2 = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                // Pearson chi^2 skips bins with mu <= 0; e.g. y = 3, mu = 2 adds 1/2.
                if (mu[i] > 0.0) chi2 += (y[i] - mu[i]) * (y[i] - mu[i]) / mu[i];
            }
            out.objective[p] = deviance.pixel_deviance(p);
            out.chi2[p] = chi2;
            // Receives full, the covariance still in the local origin, together with the reference
            // amplitudes a.
            report_window(model, k, m, deviance.rates().data(), a, full.data(), pixel_determined, out.background[p],
                          deviance.basis(), out, p);
            out.iterations[p] = iterations;
            out.converged[p] = converged ? 1 : 0;
            out.stop[p] = stop;
            // The first matching case wins: a pixel that is both unconverged and singular is
            // reported as not_converged.
            out.status[p] = !finite || !std::isfinite(chi2) || !std::isfinite(out.objective[p]) ? Status::overflow
                            : rate_zero  ? Status::rate_zero
                            : !converged ? Status::not_converged
                            : !pixel_determined ? Status::singular
                                                : Status::ok;
        }
    });
}

void report_shared_squares(const PreparedModel& model, const PixelData& data, const std::vector<std::uint8_t>& active,
                           std::size_t chunks, const SharedProjection& problem, std::int32_t iterations,
                           bool converged, StopReason stop, FitResults& out) {
    const std::size_t n = model.samples;
    const std::size_t k = data.components;
    const std::size_t m = out.parameters;
    const ParameterLayout layout = ParameterLayout::of(model, k);
    const std::size_t l = layout.linear();
    const std::size_t q = layout.nonlinear();
    // Reads s.dots and the G and M products, so the projection must have been prepared at its
    // current point before this call.
    const SharedState& s = problem.current();
    const std::size_t u = problem.u_size();
    // Each pixel's row of s.dots holds L values Q^T y followed by u values U^T y.
    const std::size_t width = l + u;
    for (std::size_t j = 0; j < k; ++j) out.rates[j] = s.rates[j];
    out.shift[0] = s.shift;
    const bool rate_zero = std::any_of(out.rates.begin(), out.rates.end(), [](double r) { return !(r > 0.0); });
    // Covariance. With lambda (not ln lambda) as parameter, C_p^lambda has a_j on the
    // columns of U; the Schur complement of the amplitudes is S = sum C^T M C, the
    // shared block of the inverse S^-1, and per pixel (F_aa = R^T R, E = R^-1 G^T C)
    //   cov(a) = R^-1 R^-T + E S^-1 E^T,  cov(a, nu) = -E S^-1.
    RealVector schur(q * q, 0.0);
    {
        RealVector a(l), t(u), c(u * q), hp(q * q);
        // Serial pixel loop, so S is summed in the same order every time.
        for (std::size_t p = 0; p < data.pixels; ++p) {
            if (!active[p]) continue;
            problem.pixel_coefficients(s, s.dots.data() + p * width, a.data(), t.data());
            std::fill(c.begin(), c.end(), 0.0);
            // C is u x q row-major. Row j (column U_j) puts a_j under lambda_j; rows k+j put a_j
            // under delta. For K = 2 with shift (q = 3, u = 4): c[0] = a0, c[4] = a1, c[8] = a0,
            // c[11] = a1.
            for (std::size_t j = 0; j < k; ++j) c[j * q + j] = a[j];
            if (model.fit_shift) {
                for (std::size_t j = 0; j < k; ++j) c[(k + j) * q + k] = a[j];
            }
            problem.quadratic_form(c.data(), hp.data());
            for (std::size_t i = 0; i < q * q; ++i) schur[i] += hp[i];
        }
    }
    out.shared_covariance.assign(q * q, 0.0);
    RealVector scratch_inv(q * q + 2 * q);
    // Only S can be singular here, since F_aa = R^T R is shared by every pixel and is not checked
    // per pixel.
    const bool determined = symmetric_inverse(schur.data(), q, out.shared_covariance.data(), scratch_inv.data());
    // R^-1 R^-T, column by column.
    RealVector faa_inv(l * l);
    // Solving R^T R e = e_j returns column j of F_aa^-1; because the basis is shared, this is done
    // once for all pixels.
    for (std::size_t j = 0; j < l; ++j) {
        RealVector e(l, 0.0);
        e[j] = 1.0;
        problem.solve_rt(s, e.data());
        problem.solve_r(s, e.data());
        for (std::size_t i = 0; i < l; ++i) faa_inv[i * l + j] = e[i];
    }
    // G = U^T Q, stored u x L row-major, hence the index uu * l + j.
    const RealVector& gm = problem.g_matrix();
    const RealVector& sinv = out.shared_covariance;
    run_chunks(data.pixels, chunks, [&](std::size_t first, std::size_t last, std::size_t) {
        RealVector a(l), t(u), c(u * q), e(l * q), v(l), full(m * m);
        for (std::size_t p = first; p < last; ++p) {
            if (!active[p]) continue;
            problem.pixel_coefficients(s, s.dots.data() + p * width, a.data(), t.data());
            std::fill(c.begin(), c.end(), 0.0);
            for (std::size_t j = 0; j < k; ++j) c[j * q + j] = a[j];
            if (model.fit_shift) {
                for (std::size_t j = 0; j < k; ++j) c[(k + j) * q + k] = a[j];
            }
            // E = R^-1 G^T C (l x q), column by column.
            for (std::size_t col = 0; col < q; ++col) {
                for (std::size_t j = 0; j < l; ++j) {
                    double d = 0.0;
                    // v_j = sum over uu of G_{uu,j} C_{uu,col}, i.e. G^T C column col, and solve_r
                    // then applies R^-1 to it.
                    for (std::size_t uu = 0; uu < u; ++uu) d += gm[uu * l + j] * c[uu * q + col];
                    v[j] = d;
                }
                problem.solve_r(s, v.data());
                for (std::size_t j = 0; j < l; ++j) e[j * q + col] = v[j];
            }
            std::fill(full.begin(), full.end(), 0.0);
            assemble_covariance(layout, faa_inv.data(), e.data(), sinv.data(), full.data());
            const bool finite = to_data_origin(model, k, m, s.rates.data(), a.data(), full.data(),
                                               out.amplitudes.data() + p * k, out.covariance.data() + p * m * m);
            // With S singular, every active pixel's covariance is reported as infinite.
            if (!determined) {
                std::fill(out.covariance.begin() + static_cast<std::ptrdiff_t>(p * m * m),
                          out.covariance.begin() + static_cast<std::ptrdiff_t>((p + 1) * m * m),
                          std::numeric_limits<double>::infinity());
            }
            const double b = l > k ? a[k] : model.background_value;
            out.background[p] = b;
            // Objective and chi^2 of the pixel from its explicit residual.
            const double* y = data.values + p * n;
            // The residual is recomputed from the basis columns and the weights with b included,
            // not taken from s.rss; for Gaussian noise objective and chi^2 are the same number.
            double rss = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                double mu = b;
                for (std::size_t j = 0; j < k; ++j) mu += a[j] * s.basis.columns[j * n + i];
                const double w = problem.weight(i);
                rss += w * w * (y[i] - mu) * (y[i] - mu);
            }
            out.objective[p] = rss;
            out.chi2[p] = rss;
            // As in the Poisson report, this is given the local-origin covariance full.
            report_window(model, k, m, s.rates.data(), a.data(), full.data(), determined, b, s.basis, out, p);
            out.iterations[p] = iterations;
            out.converged[p] = converged ? 1 : 0;
            out.stop[p] = stop;
            // Same priority as the Poisson status: overflow, then rate_zero, not_converged,
            // singular, ok.
            out.status[p] = !finite || !std::isfinite(rss) ? Status::overflow
                            : rate_zero     ? Status::rate_zero
                            : !converged ? Status::not_converged
                            : !determined   ? Status::singular
                                            : Status::ok;
        }
    });
}

}  // namespace quandrel::engine::detail

// The Poisson deviance of a global fit: the Problem that levenberg_marquardt()
// iterates, by Fisher scoring, over the shared nonlinear block and every pixel's
// linear block at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine_internal.hpp"
#include "levenberg_marquardt.hpp"
#include "parameter_layout.hpp"
#include "rate_map.hpp"

namespace quandrel::engine::detail {

/// Each sample's term of half the Poisson deviance, mu - y + y ln(y/mu) with logs =
/// ln(y/mu) (mu where y = 0, 0 where mu <= 0); false when a mean is not admissible
/// (negative, NaN, or 0 where y > 0). Vectors where the processor has them, the same bits.
bool deviance_terms(const double* y, const double* mu, const double* logs, double* terms, std::size_t n);
/// inv = 1/mu and f = 1 - y inv where mu > 0, else 0: the weights of a pixel's Fisher
/// blocks. Vectors where the processor has them, the same bits.
void mean_inverses(const double* mu, const double* y, double* inv, double* f, std::size_t n);

/// Poisson deviance summed over pixels, over x = (ln lambda_1..K, delta if fitted,
/// then A^ref and b of each pixel). Fisher scoring on this block-arrow system: the
/// damped step eliminates each pixel's L x L block (Schur complement), so one
/// iteration costs O(pixels n (L + q)^2) and a q x q solve.
class SharedDeviance {
public:
    SharedDeviance(const PreparedModel& model, const PixelData& data, const std::vector<std::uint8_t>& active,
                   std::size_t chunks, bool nonnegative);
    std::size_t size() const { return q_ + data_.pixels * l_; }
    std::size_t shared_size() const { return q_; }
    /// Passes stop at once when `cancel` is set (FitOptions::cancel).
    void set_cancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }
    const Basis& basis() const { return cur_->basis; }
    const RealVector& rates() const { return cur_->rates; }
    double shift() const { return cur_->shift; }
    double pixel_deviance(std::size_t p) const { return cur_->deviance[p]; }

    bool evaluate(const double* x, double& objective);
    void accept() { std::swap(cur_, trial_); }
    /// Fisher blocks of every pixel at the current point for the steps (rate variables).
    void linearise();
    /// The Fisher information of every pixel at the current point, its rate
    /// derivatives in lambda itself: for the covariance (pixel_block(), shared_block()).
    void information();
    /// Damped step by elimination of the pixel blocks; see the class comment.
    bool step(double damping, double* p, double& predicted);

    /// A pixel held at zero amplitudes and background: one without counts, when
    /// amplitudes may be negative (see the constructor).
    bool held(std::size_t p) const { return !held_.empty() && held_[p] != 0; }

    /// With non-negative amplitudes: every pixel's amplitudes and background clipped at 0.
    void bound(double* x) const {
        if (!nonnegative_) return;
        for (std::size_t i = q_; i < size(); ++i) x[i] = std::max(x[i], 0.0);
    }

    /// Pixel p's blocks F_aa (L x L) and F_anu (L x q) from the last linearise() or information().
    const double* pixel_block(std::size_t p) const { return cur_->blocks.data() + p * block_; }
    /// F_nunu summed over pixels.
    const RealVector& shared_block() const { return fnn_; }
    const double* linear(std::size_t p) const { return cur_->linear.data() + p * l_; }

    void means(const double* a, double* mu) const { means(*cur_, a, mu); }

private:
    /// What a pixel's Fisher blocks are in: the rate variables (for the steps) or
    /// the rates lambda (for the covariance).
    enum class Curvature : std::uint8_t { step, information };
    struct State {
        Basis basis;
        RealVector rates;
        double shift = 0.0;
        RealVector deviance;
        RealVector linear;  ///< pixels x L
        RealVector blocks;  ///< pixels x block_: F_aa, F_anu, F_nunu, g_a, g_nu at this point
        Curvature curvature = Curvature::step;  ///< what the blocks hold
    };
    /// One thread's buffers for pixel_block(): the means, the w columns of the
    /// derivatives of the means (pointers; the rate and shift columns built in cols,
    /// the background's in ones), 1/mu, 1 - y/mu, the deviance terms, the factors of
    /// the rate columns and the sums of the blocks (w (w + 1) / 2 entries and w gradients).
    struct BlockScratch {
        BlockScratch(std::size_t n, std::size_t w)
            : mu(n), cols(w * n), ones(n, 1.0), inv(n), f(n), terms(n), scales(w), sums(w * (w + 3) / 2),
              columns(w) {}
        RealVector mu, cols, ones, inv, f, terms, scales, sums;
        std::vector<const double*> columns;
    };
    /// Pixel's blocks at state s from its linear block a, data y and means (in scratch.mu);
    /// returns the sum of `terms` (n values) in sample order, 0 without them.
    double pixel_block(const State& s, const double* a, const double* y, Curvature curvature, BlockScratch& scratch,
                       double* blk, const double* terms = nullptr) const;
    /// Blocks of every pixel at the current point (unless they are there), then the shared sums.
    void prepare_blocks(Curvature curvature);
    double* s_linear(State& s) {
        s.linear.resize(data_.pixels * l_);
        return s.linear.data();
    }
    static double damping_scale(double d) { return d > 0.0 ? d : 1.0; }
    /// Where each sum of pixel_sums() goes in a pixel's blocks (scatter_): two offsets
    /// per sum, the entry and its transpose (the same offset twice where there is one).
    void place_sums();
    void means(const State& s, const double* a, double* mu) const;

    const PreparedModel& model_;
    const PixelData& data_;
    const std::vector<std::uint8_t>& active_;
    std::size_t chunks_;
    bool nonnegative_ = false;
    const std::atomic<bool>* cancel_ = nullptr;
    ParameterLayout layout_;
    RateMap rate_map_;
    std::size_t k_ = 0, l_ = 0, q_ = 0, block_ = 0;
    State states_[2];
    State* cur_ = &states_[0];
    State* trial_ = &states_[1];
    RealVector solved_, contrib_, fnn_, gn_;
    std::vector<std::uint8_t> valid_;
    std::vector<std::uint8_t> held_;  ///< per pixel; empty: none held
    std::vector<std::size_t> scatter_;  ///< see place_sums()
};

}  // namespace quandrel::engine::detail

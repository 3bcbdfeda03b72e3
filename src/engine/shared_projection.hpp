// The least-squares objective of a global fit: the Problem that levenberg_marquardt()
// iterates over the shared nonlinear block (rate variables, delta) for Gaussian noise
// and for the start of a Poisson fit; each pixel's linear block is eliminated.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine_internal.hpp"
#include "levenberg_marquardt.hpp"
#include "parameter_layout.hpp"
#include "rate_map.hpp"

namespace quandrel::engine::detail {

/// The shared basis at one point of the nonlinear parameters, and the dot
/// products of every pixel's weighted data with it.
struct SharedState {
    Basis basis;
    RealVector rates;
    double shift = 0.0;
    RealVector q;      ///< n x L column-major, orthonormal
    RealVector r_mat;  ///< L x L upper
    RealVector u;      ///< n x u column-major: w dc/dlambda_j, then w dc/ddelta_j
    RealVector dots;   ///< pixels x (L + u): Q^T y_p, U^T y_p
    RealVector rss;    ///< pixels
};

class SharedProjection {
public:
    /// `data` holds the window's samples of every pixel and the weights common to all
    /// pixels (nullptr: ones); only the pixels with `active` set take part.
    SharedProjection(const PreparedModel& model, const PixelData& data, const std::vector<std::uint8_t>& active,
                     std::size_t chunks);
    std::size_t size() const { return q_; }
    std::size_t linear_size() const { return l_; }
    const SharedState& current() const { return *cur_; }
    double weight(std::size_t i) const { return data_.weights != nullptr ? data_.weights[i] : 1.0; }

    /// Weighted data of pixel p without the fixed background.
    void target(std::size_t p, double* y) const {
        const double* v = data_.values + p * model_.samples;
        for (std::size_t i = 0; i < model_.samples; ++i) y[i] = weight(i) * (v[i] - model_.background_value);
    }

    bool evaluate(const double* x, double& objective);
    void accept() { std::swap(cur_, trial_); }
    void linearise();
    bool step(double damping, double* p, double& predicted) { return system_.step(damping, p, predicted); }
    void bound(double*) const {}

    /// G = U^T Q (u x L) and M = U^T U - G G^T (u x u) at state s.
    void prepare_products(const SharedState& s);
    /// a = R^-1 Q^T y and t = U^T r of one pixel from its dot products d.
    void pixel_coefficients(const SharedState& s, const double* d, double* a, double* t) const;
    /// C (u x q): derivative of the model in (ln lambda, delta) on the columns U.
    void theta_coefficients(const SharedState& s, const double* a, double* c) const;
    /// h = C^T M C.
    void quadratic_form(const double* c, double* h) const;
    /// z <- R^-T z (forward substitution with the upper R).
    void solve_rt(const SharedState& s, double* z) const;
    /// z <- R^-1 z (back substitution).
    void solve_r(const SharedState& s, double* z) const;

    std::size_t u_size() const { return u_; }
    /// Passes stop at once when `cancel` is set (FitOptions::cancel).
    void set_cancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }
    /// Sum over pixels of |w (y - fixed b)|^2.
    double data_norm() const;
    const RealVector& m_matrix() const { return m_mat_; }
    const RealVector& g_matrix() const { return g_mat_; }

private:
    const PreparedModel& model_;
    const PixelData& data_;
    const std::vector<std::uint8_t>& active_;
    std::size_t chunks_;
    ParameterLayout layout_;
    RateMap rate_map_;
    std::size_t k_ = 0, l_ = 0, q_ = 0, u_ = 0;
    SharedState states_[2];
    SharedState* cur_ = &states_[0];
    SharedState* trial_ = &states_[1];
    RealVector norms_, pixel_h_, pixel_g_, g_mat_, m_mat_;
    DenseSystem system_;
    const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace quandrel::engine::detail

// Per-thread scratch of the one-pixel solvers: the states of the two objectives
// (current and trial point each) and the buffers they and the report reuse from
// pixel to pixel, so that a thread allocates only while its first pixels grow them.
#pragma once

#include "engine_internal.hpp"
#include "levenberg_marquardt.hpp"

namespace quandrel::engine::detail {

/// Least-squares state at one point of the nonlinear parameters.
struct ProjectionState {
    Basis basis;
    RealVector rates;
    double shift = 0.0;
    RealVector q;       ///< n x L, column-major: orthonormal basis of the weighted columns
    RealVector r_mat;   ///< L x L upper
    RealVector linear;  ///< L: amplitudes (local origin), then b
    RealVector resid;   ///< n: weighted residual
    RealVector qtr;     ///< L: Q^T r, the rounding of r along Q
};

/// Poisson state at one point of all parameters.
struct PoissonState {
    Basis basis;
    RealVector rates;
    double shift = 0.0;
    RealVector amplitudes;  ///< K, local origin
    RealVector mu;
};

struct Workspace {
    ProjectionState proj[2];
    PoissonState pois[2];
    RealVector target;   ///< w (y - fixed b)
    RealVector weights;  ///< Poisson start weights
    RealVector jac;      ///< q x n projected Jacobian columns
    RealVector shift_column;  ///< n: one weighted shift-derivative column
    RealVector columns;  ///< m x n: d mu / d parameter (Poisson)
    RealVector scaled;   ///< m x n: the same divided by mu
    RealVector factor;   ///< n: 1 - y/mu
    RealVector ratios, logs;  ///< n each: y/mu and ln(y/mu) of the deviance
    RealVector z;        ///< q x L
    RealVector x;        ///< parameters of the LM iteration
    RealVector partial;  ///< m: d mu / d parameter at one sample
    RealVector info, cov, scratch;
    LmScratch lm;
    DenseSystem system;
};

}  // namespace quandrel::engine::detail

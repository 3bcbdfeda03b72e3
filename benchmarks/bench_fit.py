"""quandrel.fit on the reference signals: chosen order, accuracy of rates and
amplitudes, coverage of the standard errors, and the time of one fit beside the time
of the two decompositions it starts from (measured in the same run).

Run: .venv/bin/python benchmarks/bench_fit.py
"""

import time

import numpy as np

import _quandrel as q
import quandrel as qd

SEEDS = range(10)
TWO_AMPS, TWO_RATES = np.array([1.0, 0.5]), np.array([0.2, 5.0])
THREE_AMPS, THREE_RATES = np.array([0.2, 0.7, 1.4]), np.array([1.0, 2.5, 6.0])


def best_time(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def by_rate(result):
    i = np.argsort(result.rates)
    return result.amplitudes[i], result.rates[i], result.amplitude_errors[i], result.rate_errors[i]


def z_scores(result, amps_true, rates_true):
    amps, rates, amp_err, rate_err = by_rate(result)
    return np.concatenate([np.abs(amps - amps_true) / amp_err, np.abs(rates - rates_true) / rate_err])


def decomposition_summary(found, rates_true):
    rates = sorted(c.rate for c in found)
    if len(rates) != len(rates_true):
        return f"{len(found)} component(s), rates {', '.join(f'{r:.4g}' for r in rates)}"
    err = np.max(np.abs(np.array(rates) / rates_true - 1))
    return f"{len(found)} components, worst rate error {100 * err:.2f} %"


def two_decays():
    print("two decays 1.0·e^(−0.2t) + 0.5·e^(−5t), 1,000 log-spaced samples 0.01…100, noise 1e-3")
    t = np.logspace(-2, 2, 1000)
    clean = q.utils.gen_exp_sum(t, TWO_AMPS, TWO_RATES)
    orders, worst, z_all = [], 0.0, []
    for seed in SEEDS:
        f = q.utils.add_noise(clean, 1e-3, seed=seed)
        result = qd.fit(t, f)
        orders.append(result.order)
        if result.order == 2:
            worst = max(worst, float(np.max(np.abs(by_rate(result)[1] / TWO_RATES - 1))))
            z_all.append(z_scores(result, TWO_AMPS, TWO_RATES))
    z = np.concatenate(z_all)
    print(f"  fit, {len(SEEDS)} noise seeds: order 2 chosen {orders.count(2)}/{len(SEEDS)}; "
          f"worst rate error {100 * worst:.3f} % (limit 1 %)")
    print(f"  |estimate − truth| / standard error over {z.size} estimates: within 1 SE {np.mean(z <= 1):.0%}, "
          f"within 2 SE {np.mean(z <= 2):.0%}, largest {z.max():.2f} (Gaussian: 68 %, 95 %)")
    f = q.utils.add_noise(clean, 1e-3, seed=7)
    print(f"  seed 7, decompose:          {decomposition_summary(q.decompose(t, f), TWO_RATES)}")
    print(f"  seed 7, decompose_deflate:  {decomposition_summary(q.decompose_deflate(t, f), TWO_RATES)}")
    print(f"  seed 7, fit:                {decomposition_summary(qd.fit(t, f).components, TWO_RATES)}")
    return t, f


def three_decays():
    print("three decays 0.2·e^(−t) + 0.7·e^(−2.5t) + 1.4·e^(−6t), t = 0.05…1.2 step 0.05")
    t = 0.05 * np.arange(1, 25)
    exact = q.utils.gen_exp_sum(t, THREE_AMPS, THREE_RATES)
    result = qd.fit(t, exact)
    amps, rates, _, _ = by_rate(result)
    if result.order == 3:
        rel = max(np.max(np.abs(rates / THREE_RATES - 1)), np.max(np.abs(amps / THREE_AMPS - 1)))
        print(f"  exact data: order {result.order}; worst relative error of rates and amplitudes {rel:.1e} "
              f"({-np.log10(rel):.1f} significant digits, 9 required)")
    else:
        print(f"  exact data: order {result.order} chosen (3 required)")
    print(f"  exact data, decompose: {decomposition_summary(q.decompose(t, exact), THREE_RATES)}; "
          f"decompose_deflate: {decomposition_summary(q.decompose_deflate(t, exact), THREE_RATES)}")
    orders, z_all = [], []
    for seed in SEEDS:
        result = qd.fit(t, q.utils.add_noise(exact, 1e-5, seed=seed))
        orders.append(result.order)
        if result.order == 3:
            z_all.append(z_scores(result, THREE_AMPS, THREE_RATES))
    z = np.concatenate(z_all)
    print(f"  noise 1e-5, {len(SEEDS)} seeds: order 3 chosen {orders.count(3)}/{len(SEEDS)}; "
          f"within 1 SE {np.mean(z <= 1):.0%}, within 2 SE {np.mean(z <= 2):.0%}, largest {z.max():.2f}")


def timing(t, f):
    wavelet = best_time(lambda: q.decompose(t, f))
    deflate = best_time(lambda: q.decompose_deflate(t, f))
    fitting = best_time(lambda: qd.fit(t, f))
    starts = wavelet + deflate
    print(f"time per call on the 1,000-sample two-decay signal (best of 3): decompose {1e3 * wavelet:.0f} ms, "
          f"decompose_deflate {1e3 * deflate:.0f} ms, fit {1e3 * fitting:.0f} ms")
    print(f"  fit / (decompose + decompose_deflate) = {fitting / starts:.2f}; "
          f"refinement and order search alone {1e3 * (fitting - starts):.0f} ms")


def main():
    t, f = two_decays()
    three_decays()
    timing(t, f)


if __name__ == "__main__":
    main()

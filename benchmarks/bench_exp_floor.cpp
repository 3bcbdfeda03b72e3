// Floor for the reconstruction benchmark: the plain native loop of the same
// 10^7 std::exp calls (10^6 times x 10 plain decays) that reconstruct makes,
// each term summed in component order into a fresh result vector. Nothing of
// the library is called: this is what the arithmetic alone costs.
//
// Output (read by benchmarks/bench_reconstruct.py, also readable alone):
//   exp_floor_seconds=<best of the repetitions>
//   sample=<i>:<result[i] with 17 digits>   (three lines, to check that the
//                                            Python side computed the same)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const std::size_t n_times = 1000000;
    const std::size_t n_components = 10;
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;

    // The same inputs the Python script builds: t_i = i * (10 / (n - 1)),
    // rate_k = 0.1 * (k + 1), amplitude_k = 1 / (k + 1).
    const double step = 10.0 / static_cast<double>(n_times - 1);
    std::vector<double> t(n_times);
    for (std::size_t i = 0; i < n_times; ++i) t[i] = static_cast<double>(i) * step;
    std::vector<double> rates(n_components);
    std::vector<double> amplitudes(n_components);
    for (std::size_t k = 0; k < n_components; ++k) {
        rates[k] = 0.1 * static_cast<double>(k + 1);
        amplitudes[k] = 1.0 / static_cast<double>(k + 1);
    }

    double best = 1e300;
    std::vector<double> out;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<double> result;
        result.reserve(n_times);
        for (std::size_t i = 0; i < n_times; ++i) {
            const double tau = t[i];
            double sum = 0.0;
            for (std::size_t k = 0; k < n_components; ++k) sum = sum + std::exp((-rates[k]) * tau) * amplitudes[k];
            result.push_back(sum);
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed.count() < best) best = elapsed.count();
        out.swap(result);
    }

    std::printf("exp_floor_seconds=%.9f\n", best);
    for (const std::size_t i : {std::size_t{0}, n_times / 3, n_times - 1}) std::printf("sample=%zu:%.17g\n", i, out[i]);
    std::printf("# %zu std::exp calls, best of %d: %.2f ms, %.2f ns per call\n", n_times * n_components, repeats,
                best * 1e3, best * 1e9 / static_cast<double>(n_times * n_components));
    return 0;
}

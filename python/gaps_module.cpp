// SPDX-License-Identifier: BSD-3-Clause
// gaps_module.cpp: the toolkit's functions for series with missing values (toeplitz_stats.h, "Missing
// values") in toeplitz_link._toolkit, for toeplitz_link.gaps. The Python layer has made the index
// list and checked ranks and dtypes; here the lengths are checked again before any call, and every
// computation runs without the GIL on the call's threads. Statuses go back to the Python layer.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/toeplitz.h"
#include "stats/toeplitz_stats.h"
#include "toolkit_arrays.h"

namespace py = pybind11;

namespace {

using toolkit_arrays::compute;  // without the GIL on the call's threads, Ctrl-C as everywhere
using toolkit_arrays::Reals;
using Indices = py::array_t<int, py::array::c_style | py::array::forcecast>;

// Throws pybind11's value_error, which reaches Python as ValueError. The text argument is built on
// every call, even when the check holds, so it may only use values that earlier checks have made
// valid.
void need(bool holds, const std::string &text) {
    if (!holds) throw py::value_error(text);
}

// gamma and z of one length n, and the missing indices.
struct Gapped {
    // Copying a pybind11 array copies a reference, not the numbers, so these members share the
    // caller's buffers and keep them alive while the library reads them.
    Reals gamma, z;
    Indices missing;
    // n is the length of z, not of gamma: in a forecast gamma is longer. m is the number of
    // missing indices.
    int n, m;
};

// gammaExtra is how many more entries gamma must have than z. It is 0 except in forecast, which
// passes h: with 100 values in z and h = 12, gamma must have 112.
Gapped gapped(const Reals &gamma, const Reals &z, const Indices &missing, std::int64_t gammaExtra = 0) {
    // The rank check has to come first, because shape(0) in the checks below throws on a
    // 0-dimensional array.
    need(gamma.ndim() == 1 && z.ndim() == 1 && missing.ndim() == 1, "gamma, z and missing must be 1-D");
    need(gamma.shape(0) == z.shape(0) + gammaExtra, "gamma has length " + std::to_string(gamma.shape(0)) +
                                                        ", but it must be " + std::to_string(z.shape(0) + gammaExtra));
    // Both lengths are tested because gamma can exceed int by its extra entries even when z fits;
    // the narrowing casts below rely on this.
    need(z.shape(0) <= INT32_MAX && gamma.shape(0) <= INT32_MAX, "the series is longer than the library takes");
    return Gapped{gamma, z, missing, static_cast<int>(z.shape(0)), static_cast<int>(missing.shape(0))};
}

// The new array's entries are uninitialised, so they mean nothing until the library has written
// them.
Reals vector(std::int64_t n) { return Reals(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)}); }

py::tuple loglik(const Reals &gamma, const Reals &z, const Indices &missing, int method, int threads) {
    const Gapped g = gapped(gamma, z, missing);
    // Starts at 0.0 so that the tuple holds a defined number even if the library returns a status
    // without writing a value.
    double value = 0.0;
    const int status = compute(threads, [&] {
        return toeplitzGapsLoglik(g.gamma.data(), g.n, g.z.data(), g.missing.data(), g.m, &value, method);
    });
    return py::make_tuple(value, status);
}

py::tuple loglikGrad(const Reals &gamma, const Reals &z, const Indices &missing, int method, int threads) {
    const Gapped g = gapped(gamma, z, missing);
    Reals grad = vector(g.n);
    // The output pointer is taken here, while the GIL is still held, since mutable_data can throw;
    // the lambda then writes through a plain pointer.
    double *out = grad.mutable_data(), value = 0.0;
    const int status = compute(threads, [&] {
        return toeplitzGapsLoglikGrad(g.gamma.data(), g.n, g.z.data(), g.missing.data(), g.m, &value, out, method);
    });
    return py::make_tuple(value, grad, status);
}

py::tuple gls(const Reals &gamma, const Reals &z, const Indices &missing, const Reals &X, int method, int threads) {
    const Gapped g = gapped(gamma, z, missing);
    need(X.ndim() == 2 && X.shape(0) == g.n, "X must be 2-D with len(z) rows");
    need(X.shape(1) <= INT32_MAX, "X has more columns than the library takes");
    // X may have no columns: p is then 0 and beta comes back empty.
    const int p = static_cast<int>(X.shape(1));
    Reals beta = vector(p);
    double *out = beta.mutable_data(), value = 0.0;
    const int status = compute(threads, [&] {
        return toeplitzGapsGls(g.gamma.data(), g.n, g.z.data(), g.missing.data(), g.m, X.data(), p, out, &value,
                               method);
    });
    return py::make_tuple(beta, value, status);
}

py::tuple interpolate(const Reals &gamma, const Reals &z, const Indices &missing, int method, int threads) {
    const Gapped g = gapped(gamma, z, missing);
    // Both outputs have one entry per missing index, so they are empty when nothing is missing.
    Reals mean = vector(g.m), variance = vector(g.m);
    double *mo = mean.mutable_data(), *vo = variance.mutable_data();
    const int status = compute(threads, [&] {
        return toeplitzGapsInterpolate(g.gamma.data(), g.n, g.z.data(), g.missing.data(), g.m, mo, vo, method);
    });
    return py::make_tuple(mean, variance, status);
}

py::tuple simulate(const Reals &gamma, const Reals &z, const Indices &missing, const Reals &noise, int method,
                   int threads) {
    const Gapped g = gapped(gamma, z, missing);
    need(noise.ndim() == 2 && noise.shape(1) == g.m, "noise must be 2-D with one column per missing value");
    // The product is bounded as well as the row count: 50000 draws of 50000 missing values fit int
    // separately, but their 2.5e9 numbers do not.
    need(noise.shape(0) <= INT32_MAX && noise.shape(0) * g.m <= INT32_MAX, "too many draws for the library");
    const int k = static_cast<int>(noise.shape(0));
    // Same shape as noise: one row per draw, one column per missing value.
    Reals draws(std::vector<py::ssize_t>{static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(g.m)});
    double *out = draws.mutable_data();
    const int status = compute(threads, [&] {
        return toeplitzGapsSimulate(g.gamma.data(), g.n, g.z.data(), g.missing.data(), g.m, noise.data(), k, out,
                                    method);
    });
    return py::make_tuple(draws, status);
}

py::tuple forecast(const Reals &gamma, const Reals &z, const Indices &missing, std::int64_t h, int method,
                   int threads) {
    // Checked before gapped adds h to the length of z, which keeps that sum from overflowing. h =
    // 0 is allowed and gives empty results.
    need(h >= 0 && h <= INT32_MAX, "h must be 0 or more");
    const Gapped g = gapped(gamma, z, missing, h);
    const int steps = static_cast<int>(h);
    Reals mean = vector(steps), variance = vector(steps);
    double *mo = mean.mutable_data(), *vo = variance.mutable_data();
    const int status = compute(threads, [&] {
        return toeplitzGapsForecast(g.gamma.data(), g.n, g.z.data(), g.missing.data(), g.m, steps, mo, vo, method);
    });
    return py::make_tuple(mean, variance, status);
}

}  // namespace

// Outside the unnamed namespace so that another source file can call it. No argument has a
// default, so Python must pass method and threads each time.
void registerGaps(py::module_ &module) {
    module.def("gaps_loglik", &loglik, py::arg("gamma"), py::arg("z"), py::arg("missing"), py::arg("method"),
               py::arg("threads"));
    module.def("gaps_loglik_grad", &loglikGrad, py::arg("gamma"), py::arg("z"), py::arg("missing"), py::arg("method"),
               py::arg("threads"));
    module.def("gaps_gls", &gls, py::arg("gamma"), py::arg("z"), py::arg("missing"), py::arg("X"), py::arg("method"),
               py::arg("threads"));
    module.def("gaps_interpolate", &interpolate, py::arg("gamma"), py::arg("z"), py::arg("missing"), py::arg("method"),
               py::arg("threads"));
    module.def("gaps_simulate", &simulate, py::arg("gamma"), py::arg("z"), py::arg("missing"), py::arg("noise"),
               py::arg("method"), py::arg("threads"));
    module.def("gaps_forecast", &forecast, py::arg("gamma"), py::arg("z"), py::arg("missing"), py::arg("h"),
               py::arg("method"), py::arg("threads"));
    // Python can read the limit from the compiled module instead of keeping its own copy.
    module.attr("MAX_GAPS") = static_cast<int>(toeplitzMaxGaps);
}

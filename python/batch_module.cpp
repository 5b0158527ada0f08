// SPDX-License-Identifier: BSD-3-Clause
// batch_module.cpp: toeplitz_link._batch, the compiled half of toeplitz_link.batch: the log-likelihoods
// (and gradients) of many series in one call of libtoeplitz's batch functions, without the GIL. The
// Python layer validates the values and turns the per-series statuses into exceptions; this module
// checks only what the C call needs (shapes, and sizes that fit its int arguments).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstddef>
#include <string>
#include <utility>

#include "core/toeplitz.h"
#include "stats/toeplitz_stats.h"

namespace py = pybind11;

namespace {

// C-contiguous float64, as the C functions read them; anything else is converted (a copy).
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

int asInt(py::ssize_t size, const char *what) {
    if (size < 0 || size > INT_MAX)
        throw py::value_error(std::string(what) + " is beyond the library's sizes (2^31 - 1)");
    return static_cast<int>(size);
}

// Restores the calling thread's count for the library's calls on the way out, also after an exception.
class CallThreads {
public:
    explicit CallThreads(int threads) : set_(threads > 0) {
        if (set_ && toeplitzSetCallThreads(threads) != toeplitzStatusSuccess)
            throw py::value_error("threads must be from 1 to 1024, or 0 for the library's count");
    }
    ~CallThreads() {
        if (set_) toeplitzSetCallThreads(0);
    }
    CallThreads(const CallThreads &) = delete;
    CallThreads &operator=(const CallThreads &) = delete;

private:
    bool set_;
};

// gammas (1 or m rows of n) and zs (m rows of n), both 2-D. Returns (values (m,), grads (m, n) or None,
// statuses (m,) int32, status).
py::tuple batch(const Doubles &gammas, const Doubles &zs, int method, int threads, bool withGrads) {
    if (gammas.ndim() != 2 || zs.ndim() != 2) throw py::value_error("gammas and zs must be 2-D here");
    const int m = asInt(zs.shape(0), "the number of series");
    const int n = asInt(zs.shape(1), "the length of the series");
    const int gammaRows = asInt(gammas.shape(0), "the number of rows of gammas");
    if (gammas.shape(1) != zs.shape(1) || (gammaRows != 1 && gammaRows != m))
        throw py::value_error("gammas must have 1 or m rows of the length of the series");
    if (threads < 0) throw py::value_error("threads must be from 1 to 1024, or 0 for the library's count");

    py::array_t<double> values(static_cast<py::ssize_t>(m));
    py::array_t<int> statuses(static_cast<py::ssize_t>(m));
    py::object grads = py::none();
    double *gradData = nullptr;
    if (withGrads) {
        py::array_t<double> g({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n)});
        gradData = g.mutable_data();
        grads = std::move(g);
    }
    const double *gammaData = gammas.data(), *zData = zs.data();
    double *valueData = values.mutable_data();
    int *statusData = statuses.mutable_data();
    int status;
    {
        py::gil_scoped_release nogil;
        CallThreads scope(threads);
        status = withGrads ? toeplitzBatchLoglikGrad(gammaData, gammaRows, n, zData, m, method, valueData, gradData,
                                                     statusData)
                           : toeplitzBatchLoglik(gammaData, gammaRows, n, zData, m, method, valueData, statusData);
    }
    return py::make_tuple(values, grads, statuses, status);
}

}  // namespace

PYBIND11_MODULE(_batch, mod) {
    mod.doc() = "Log-likelihoods and gradients of many series in one call of libtoeplitz (see toeplitz_link.batch).";
    mod.def(
        "loglik",
        [](const Doubles &gammas, const Doubles &zs, int method, int threads) {
            return batch(gammas, zs, method, threads, false);
        },
        py::arg("gammas"), py::arg("zs"), py::arg("method"), py::arg("threads"),
        "(values, None, statuses, status): the log-likelihood of each row of zs.");
    mod.def(
        "loglik_grad",
        [](const Doubles &gammas, const Doubles &zs, int method, int threads) {
            return batch(gammas, zs, method, threads, true);
        },
        py::arg("gammas"), py::arg("zs"), py::arg("method"), py::arg("threads"),
        "(values, grads, statuses, status): the log-likelihood of each row of zs and its gradient.");
    mod.def("status_string", &toeplitzStatusString, py::arg("status"), "The library's text for a status.");
    mod.def("threads", &toeplitzThreads, "The thread count of the library's calls from this thread.");
    mod.attr("METHOD_AUTO") = static_cast<int>(toeplitzMethodAuto);
    mod.attr("METHOD_LEVINSON") = static_cast<int>(toeplitzMethodLevinson);
    mod.attr("METHOD_SUPERFAST") = static_cast<int>(toeplitzMethodSuperfast);
    for (const auto &[name, value] :
         {std::pair{"STATUS_SUCCESS", toeplitzStatusSuccess},
          std::pair{"STATUS_INVALID_ARGUMENT", toeplitzStatusInvalidArgument},
          std::pair{"STATUS_NOT_FINITE", toeplitzStatusNotFinite},
          std::pair{"STATUS_NOT_POSITIVE", toeplitzStatusNotPositive},
          std::pair{"STATUS_NOT_POSITIVE_DEFINITE", toeplitzStatusNotPositiveDefinite},
          std::pair{"STATUS_SINGULAR", toeplitzStatusSingular},
          std::pair{"STATUS_UNAVAILABLE", toeplitzStatusUnavailable},
          std::pair{"STATUS_OVERFLOW", toeplitzStatusOverflow}, std::pair{"STATUS_NO_MEMORY", toeplitzStatusNoMemory}})
        mod.attr(name) = static_cast<int>(value);
}

// SPDX-License-Identifier: BSD-3-Clause
// models_module.cpp: the parametric models of libtoeplitz in toeplitz_link._toolkit: the models'
// autocovariances with their Jacobians, the score and the Fisher information of a model, and the O(n)
// exact ARMA likelihood. Arguments are checked before anything is copied; every computation runs
// without the GIL. Each function returns its library status last, as the other _toolkit functions
// do; the Python layer raises (toolkit._check).
//
// The functions (method: toolkit._method's int; threads: toolkit._threads's int, 0 for the library's):
//   model_arma(ar, ma, sigma2, n, jac: bool)         -> (gamma, jac or None, status)
//       theta = (ar..., ma..., sigma2); jac of shape (p + q + 1, n).
//   model_arfima(ar, d, ma, sigma2, n, jac, threads=0) -> (gamma, jac or None, status)
//       theta = (ar..., d, ma..., sigma2); jac of shape (p + q + 2, n).
//   model_fgn(H, sigma2, n, jac)                      -> (gamma, jac or None, status); theta = (H, sigma2).
//   model_matern(range, nu, sigma2, n, jac, fixed_nu=False) -> (gamma, jac or None, status)
//       theta = (range, nu, sigma2), or (range, sigma2) with fixed_nu.
//   gaussian_score(gamma, z, jac, method, threads)    -> (loglik, score, status); score of shape (k,).
//   fisher_information(gamma, jac, method, threads)   -> (info, status); info of shape (k, k).
//   arma_loglik(ar, ma, sigma2, z)                    -> (loglik, logdet, quadratic, status)
//       The exact log-likelihood of z (mean zero) under the ARMA in O(n (p + q)^2) time and O(n)
//       memory; logdet = ln det(T / sigma2) and quadratic = z' (T / sigma2)^-1 z, both for unit
//       innovation variance, so that sigma2 is profiled out as sigma2_hat = quadratic / n and
//       loglik(sigma2) = -1/2 (n ln(2 pi sigma2) + logdet + quadratic / sigma2).
//   arma_innovations(ar, ma, z)                       -> (variances, residuals, status)
//       The one-step prediction errors e[t] of z and their variances v[t] for unit innovation
//       variance, in O(n (p + q^2)): the standardised residuals are e / sqrt(sigma2 v).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/toeplitz.h"
#include "stats/toeplitz_stats.h"
#include "toolkit_arrays.h"

namespace py = pybind11;

namespace {

// The C interface counts in int: no dimension and no block beyond it.
using toolkit_arrays::compute;  // without the GIL on the call's threads, Ctrl-C as everywhere
using toolkit_arrays::count;
using toolkit_arrays::Reals;

// An argument of reals of the given rank, after the toolkit's one check of arguments.
Reals reals(const py::handle &value, const char *name, int rank) {
    return toolkit_arrays::reals(toolkit_arrays::checked(value, name, rank, rank));
}

int dim(const Reals &a, int axis) { return static_cast<int>(a.shape(axis)); }

struct ModelOutput {
    Reals gamma;
    py::object jac;
    double *jacData;
};

ModelOutput modelOutput(int n, int k, bool withJac) {
    if (withJac && std::int64_t{k} * n > toolkit_arrays::maxCount)
        toolkit_arrays::tooLarge("the Jacobian", std::int64_t{k} * n, toolkit_arrays::maxCount);
    ModelOutput out{Reals(std::vector<py::ssize_t>{n}), py::none(), nullptr};
    if (withJac) {
        Reals jac(std::vector<py::ssize_t>{k, n});
        out.jacData = jac.mutable_data();
        out.jac = std::move(jac);
    }
    return out;
}

py::tuple modelArma(const py::handle &arValue, const py::handle &maValue, double sigma2, std::int64_t lags,
                    bool withJac) {
    const Reals ar = reals(arValue, "ar", 1), ma = reals(maValue, "ma", 1);
    const int n = count(lags, "n"), p = dim(ar, 0), q = dim(ma, 0);
    ModelOutput out = modelOutput(n, p + q + 1, withJac);
    double *g = out.gamma.mutable_data();
    const int status =
        compute(0, [&] { return toeplitzModelArma(ar.data(), p, ma.data(), q, sigma2, n, g, out.jacData); });
    return py::make_tuple(out.gamma, out.jac, status);
}

py::tuple modelArfima(const py::handle &arValue, double d, const py::handle &maValue, double sigma2, std::int64_t lags,
                      bool withJac, int threads) {
    const Reals ar = reals(arValue, "ar", 1), ma = reals(maValue, "ma", 1);
    const int n = count(lags, "n"), p = dim(ar, 0), q = dim(ma, 0);
    ModelOutput out = modelOutput(n, p + q + 2, withJac);
    double *g = out.gamma.mutable_data();
    const int status =
        compute(threads, [&] { return toeplitzModelArfima(ar.data(), p, d, ma.data(), q, sigma2, n, g, out.jacData); });
    return py::make_tuple(out.gamma, out.jac, status);
}

py::tuple modelFgn(double H, double sigma2, std::int64_t lags, bool withJac) {
    const int n = count(lags, "n");
    ModelOutput out = modelOutput(n, 2, withJac);
    double *g = out.gamma.mutable_data();
    const int status = compute(0, [&] { return toeplitzModelFgn(H, sigma2, n, g, out.jacData); });
    return py::make_tuple(out.gamma, out.jac, status);
}

py::tuple modelMatern(double range, double nu, double sigma2, std::int64_t lags, bool withJac, bool fixedNu) {
    const int n = count(lags, "n");
    ModelOutput out = modelOutput(n, fixedNu ? 2 : 3, withJac);
    double *g = out.gamma.mutable_data();
    const unsigned flags = fixedNu ? static_cast<unsigned>(toeplitzModelFixedNu) : 0u;
    const int status = compute(0, [&] { return toeplitzModelMatern(range, nu, sigma2, n, g, out.jacData, flags); });
    return py::make_tuple(out.gamma, out.jac, status);
}

// A (k, n) Jacobian beside gamma's n.
Reals jacobian(const py::handle &value, int n) {
    Reals jac = reals(value, "jac", 2);
    if (jac.shape(1) != n)
        throw py::value_error("jac has " + std::to_string(jac.shape(1)) + " columns, but gamma's length is " +
                              std::to_string(n));
    return jac;
}

py::tuple gaussianScore(const py::handle &gammaValue, const py::handle &zValue, const py::handle &jacValue, int method,
                        int threads) {
    const Reals gamma = reals(gammaValue, "gamma", 1), z = reals(zValue, "z", 1);
    const int n = dim(gamma, 0);
    if (z.shape(0) != n)
        throw py::value_error("z has length " + std::to_string(z.shape(0)) + ", but gamma's is " + std::to_string(n));
    const Reals jac = jacobian(jacValue, n);
    const int k = dim(jac, 0);
    Reals score(std::vector<py::ssize_t>{k});
    double *s = score.mutable_data();
    double loglik = 0.0;
    const int status = compute(
        threads, [&] { return toeplitzGaussianScore(gamma.data(), n, z.data(), jac.data(), k, &loglik, s, method); });
    return py::make_tuple(loglik, score, status);
}

py::tuple fisherInformation(const py::handle &gammaValue, const py::handle &jacValue, int method, int threads) {
    const Reals gamma = reals(gammaValue, "gamma", 1);
    const int n = dim(gamma, 0);
    const Reals jac = jacobian(jacValue, n);
    const int k = dim(jac, 0);
    Reals info(std::vector<py::ssize_t>{k, k});
    double *out = info.mutable_data();
    const int status =
        compute(threads, [&] { return toeplitzFisherInformation(gamma.data(), n, jac.data(), k, out, method); });
    return py::make_tuple(info, status);
}

py::tuple armaLoglik(const py::handle &arValue, const py::handle &maValue, double sigma2, const py::handle &zValue) {
    const Reals ar = reals(arValue, "ar", 1), ma = reals(maValue, "ma", 1), z = reals(zValue, "z", 1);
    const int p = dim(ar, 0), q = dim(ma, 0), n = dim(z, 0);
    double loglik = 0.0, logDet = 0.0, quadratic = 0.0;
    const int status = compute(0, [&] {
        return toeplitzArmaLoglik(ar.data(), p, ma.data(), q, sigma2, z.data(), n, &loglik, &logDet, &quadratic);
    });
    return py::make_tuple(loglik, logDet, quadratic, status);
}

py::tuple armaInnovations(const py::handle &arValue, const py::handle &maValue, const py::handle &zValue) {
    const Reals ar = reals(arValue, "ar", 1), ma = reals(maValue, "ma", 1), z = reals(zValue, "z", 1);
    const int p = dim(ar, 0), q = dim(ma, 0), n = dim(z, 0);
    Reals variances(std::vector<py::ssize_t>{n}), residuals(std::vector<py::ssize_t>{n});
    double *v = variances.mutable_data(), *e = residuals.mutable_data();
    const int status =
        compute(0, [&] { return toeplitzArmaInnovations(ar.data(), p, ma.data(), q, z.data(), n, v, e); });
    return py::make_tuple(variances, residuals, status);
}

}  // namespace

void registerModels(py::module_ &m) {
    m.def("model_arma", &modelArma, py::arg("ar"), py::arg("ma"), py::arg("sigma2"), py::arg("n"), py::arg("jac"));
    m.def("model_arfima", &modelArfima, py::arg("ar"), py::arg("d"), py::arg("ma"), py::arg("sigma2"), py::arg("n"),
          py::arg("jac"), py::arg("threads") = 0);
    m.def("model_fgn", &modelFgn, py::arg("H"), py::arg("sigma2"), py::arg("n"), py::arg("jac"));
    m.def("model_matern", &modelMatern, py::arg("range"), py::arg("nu"), py::arg("sigma2"), py::arg("n"),
          py::arg("jac"), py::arg("fixed_nu") = false);
    m.def("gaussian_score", &gaussianScore, py::arg("gamma"), py::arg("z"), py::arg("jac"), py::arg("method"),
          py::arg("threads"));
    m.def("fisher_information", &fisherInformation, py::arg("gamma"), py::arg("jac"), py::arg("method"),
          py::arg("threads"));
    m.def("arma_loglik", &armaLoglik, py::arg("ar"), py::arg("ma"), py::arg("sigma2"), py::arg("z"));
    m.def("arma_innovations", &armaInnovations, py::arg("ar"), py::arg("ma"), py::arg("z"));
}

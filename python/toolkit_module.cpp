// SPDX-License-Identifier: BSD-3-Clause
// toolkit_module.cpp: toeplitz_link._toolkit, the in-process half of the package: the core's two whole
// answers and the toolkit (stats/toeplitz_stats.h) called on NumPy blocks in this process, no program
// launched. Arguments are checked (dtype, rank, lengths, sizes) before anything is copied or
// allocated; every computation runs without the GIL, with the call's thread count set on the calling
// thread and taken back afterwards. Statuses go back to the Python layer, which raises (_errors.py, from
// the status table and the array check that this module exports).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <iterator>
#include <tuple>
#include <utility>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "core/toeplitz.h"
#include "stats/toeplitz_stats.h"
#include "toolkit_arrays.h"

namespace py = pybind11;

// These are declared at global scope, outside the unnamed namespace below: inside it they would
// have internal linkage and could not match definitions in other source files. The module's
// initialiser calls each with the module object, to which it adds its own functions.
void registerGaps(py::module_ &module);       // gaps_module.cpp
void registerCirculant(py::module_ &module);  // circulant_module.cpp
void registerModels(py::module_ &module);     // models_module.cpp

namespace {

using namespace toolkit_arrays;

// The largest n x n answer (toeplitzInverse): its bytes must be representable for NumPy's allocation.
constexpr std::int64_t maxInverseCells = PTRDIFF_MAX / static_cast<std::int64_t>(sizeof(double));

// ---- The core's whole answers ------------------------------------------------------------------

py::tuple inverse(const py::handle &rValue, double EPS, int threads) {
    // Only rank 1 is taken, so shape(0) is the whole element count and is already known to be
    // within maxCount. An r of length 0 passes and asks for a 0 x 0 answer.
    const py::array rIn = checked(rValue, "r", 1, 1);
    const std::int64_t n = rIn.shape(0);
    // n is at most INT_MAX, so n * n stays below 2^62 and cannot overflow std::int64_t; it has to
    // be computed in that type, not in int. With a 64-bit ptrdiff_t the limit is 2^60 - 1 cells,
    // so n = 2^30 (2^60 cells) is refused and n = 2^30 - 1 passes.
    if (n * n > maxInverseCells) tooLarge("the inverse", n * n, maxInverseCells);
    const Reals r = reals(rIn);
    Reals answer(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)});
    // The writable pointer is taken while the GIL is still held. The computation below runs
    // without it, so the lambda may only read and write raw buffers and must not create, copy or
    // release a Python object.
    double *out = answer.mutable_data();
    const int order = static_cast<int>(n);
    const int status = compute(threads, [&] { return toeplitzInverse(r.data(), order, EPS, out); });
    // A failing status does not raise here: the array goes back with it, and the caller must look
    // at the status before using the numbers. The exceptions that do leave this function come from
    // the argument checks, the allocation, the thread count or Ctrl-C.
    return py::make_tuple(answer, status);
}

// The lengths of r and z are not compared here, unlike in the toolkit's functions: both go to the
// library, whose status is the answer to a mismatch.
py::tuple quadraticForm(const py::handle &rValue, const py::handle &zValue, double EPS, int threads) {
    const py::array rIn = checked(rValue, "r", 1, 1);
    const py::array zIn = checked(zValue, "z", 1, 1);
    const Reals r = reals(rIn);
    const Reals z = reals(zIn);
    double S = 0.0;
    double logDet = 0.0;
    const int n = dim(r, 0);
    const int m = dim(z, 0);
    const int status =
        compute(threads, [&] { return toeplitzQuadraticForm(r.data(), n, z.data(), m, EPS, &S, &logDet); });
    return py::make_tuple(S, logDet, status);
}

// ---- The toolkit ----------------------------------------------------------------------------------

py::tuple solve(const py::handle &gammaValue, const py::handle &bValue, int method, unsigned flags, int threads) {
    // Both arguments pass their checks, lengths included, before reals() may copy either. b is a
    // vector or a block whose rows match gamma: for gamma of length 100, shapes (100,) and (100,
    // 3) are accepted, (3, 100) is not.
    const py::array gammaIn = checked(gammaValue, "gamma", 1, 1);
    const py::array bIn = checked(bValue, "b", 1, 2);
    const int n = dim(gammaIn, 0);
    sameLength("b", bIn.shape(0), "gamma's", n);
    // A 1-D b is a single right-hand side, so k is 1; for a b of shape (100, 3) it is 3.
    const int k = bIn.ndim() == 2 ? dim(bIn, 1) : 1;
    const Reals gamma = reals(gammaIn);
    const Reals b = reals(bIn);
    // The answer takes b's own shape, not (n, k), so that a 1-D b gives a 1-D x.
    Reals x(std::vector<py::ssize_t>(b.shape(), b.shape() + b.ndim()));
    double *out = x.mutable_data();
    int status = toeplitzStatusSuccess;
    // The fields get values beforehand because the library call is skipped for a b without
    // columns, such as shape (100, 0): the report then holds these values, beside an empty x and
    // the success status.
    ToeplitzSolveInfo info{0.0, toeplitzSolveTolerance(n), 1.0, 0, toeplitzMethodLevinson};
    if (k > 0)
        status = compute(threads,
                         [&] { return toeplitzSolveReport(gamma.data(), n, b.data(), k, out, &info, method, flags); });
    // What the check measured, for the text of an ill-conditioned answer's exception.
    return py::make_tuple(x, status, py::make_tuple(info.backwardError, info.bound, info.condition, info.refinements));
}

py::tuple gaussianLoglik(const py::handle &gammaValue, const py::handle &zValue, int method, unsigned flags,
                         int threads) {
    // The Series owns the converted arrays and must outlive the call: s.gamma.data() and
    // s.z.data() point into them. The same holds in the functions below that use it.
    const Series s = series(gammaValue, zValue);
    double loglik = 0.0;
    const int status = compute(
        threads, [&] { return toeplitzGaussianLoglik(s.gamma.data(), s.n, s.z.data(), method, flags, &loglik); });
    return py::make_tuple(loglik, status);
}

py::tuple gaussianLoglikGrad(const py::handle &gammaValue, const py::handle &zValue, int method, int threads) {
    const Series s = series(gammaValue, zValue);
    // One derivative slot for each element of gamma, so the gradient has gamma's length.
    Reals grad = output1(s.n);
    double *out = grad.mutable_data();
    double loglik = 0.0;
    const int status = compute(
        threads, [&] { return toeplitzGaussianLoglikGrad(s.gamma.data(), s.n, s.z.data(), method, &loglik, out); });
    return py::make_tuple(loglik, grad, status);
}

py::tuple gls(const py::handle &gammaValue, const py::handle &zValue, const py::handle &XValue, int threads) {
    // X's dtype, rank and size are checked ahead of series(), which converts gamma and z and may
    // copy them.
    const py::array XIn = checked(XValue, "X", 1, 2);
    const Series s = series(gammaValue, zValue);
    sameLength("X", XIn.shape(0), "gamma's", s.n);
    const int p = XIn.ndim() == 2 ? dim(XIn, 1) : 1;  // a 1-D X is one column
    const Reals X = reals(XIn);
    // One coefficient for each column of X: an X of shape (100, 3) gives a beta of length 3. X
    // itself is passed in row order, with p as the row length.
    Reals beta = output1(p);
    double *out = beta.mutable_data();
    double loglik = 0.0;
    const int status =
        compute(threads, [&] { return toeplitzGls(s.gamma.data(), s.n, s.z.data(), X.data(), p, out, &loglik); });
    return py::make_tuple(beta, loglik, status);
}

py::tuple innovations(const py::handle &gammaValue, const py::handle &zValue, int threads) {
    const Series s = series(gammaValue, zValue);
    const int n = s.n;
    Reals variances = output1(n);
    Reals residuals = output1(n);
    // One element fewer than the series: n = 5 gives 5 variances, 5 residuals and 4 pacf values.
    // The test on n keeps an empty series from asking for an array of length -1.
    Reals pacf = output1(n > 0 ? n - 1 : 0);
    double *v = variances.mutable_data();
    double *e = residuals.mutable_data();
    double *a = pacf.mutable_data();
    const int status = compute(threads, [&] { return toeplitzInnovations(s.gamma.data(), n, s.z.data(), v, e, a); });
    return py::make_tuple(variances, residuals, pacf, status);
}

py::tuple forecast(const py::handle &gammaValue, const py::handle &zValue, std::int64_t steps, int threads) {
    const py::array gammaIn = checked(gammaValue, "gamma", 1, 1);
    const py::array zIn = checked(zValue, "z", 1, 1);
    // steps arrives as 64 bits and is narrowed only after count() has refused a negative value or
    // one above INT_MAX. An h of 0 is allowed and gives two empty arrays.
    const int h = count(steps, "h");
    const int n = dim(zIn, 0);
    // gamma must reach over the observed series and the horizon together: 100 observations and h =
    // 12 need 112 values. The sum is formed in 64 bits, as two ints near INT_MAX would overflow an
    // int.
    sameLength("gamma", gammaIn.shape(0), "len(z) + h", std::int64_t{n} + h);
    const Reals gamma = reals(gammaIn);
    const Reals z = reals(zIn);
    Reals mean = output1(h);
    Reals variance = output1(h);
    double *m = mean.mutable_data();
    double *v = variance.mutable_data();
    const int status = compute(threads, [&] { return toeplitzForecast(gamma.data(), n, z.data(), h, m, v); });
    return py::make_tuple(mean, variance, status);
}

// Maps the rows of noise (m x n, C-contiguous float64, the caller's own) in place.
int simulate(const py::handle &gammaValue, py::array_t<double, py::array::c_style> noise, int threads) {
    // gamma goes through checked(), but noise does not, so its rank, writability and sizes are
    // tested here one by one. The rank test must come first, since shape(1) exists only for a 2-D
    // array.
    const py::array gammaIn = checked(gammaValue, "gamma", 1, 1);
    if (noise.ndim() != 2 || !noise.writeable()) throw py::value_error("noise must be a writable 2-D array");
    const int n = dim(gammaIn, 0);
    sameLength("a row of noise", noise.shape(1), "gamma's", n);
    const int m = count(noise.shape(0), "the number of series");
    // Each dimension may fit an int while the product does not: 50000 x 50000 is 2,500,000,000
    // elements, above an INT_MAX of 2,147,483,647, and is refused.
    if (std::int64_t{m} * n > maxCount) tooLarge("the simulation", std::int64_t{m} * n, maxCount);
    const Reals gamma = reals(gammaIn);
    double *x = noise.mutable_data();
    // x is both the input and the output, so the caller's noise is overwritten and only the status
    // is returned.
    return compute(threads, [&] { return toeplitzSimulate(gamma.data(), n, x, m, x); });
}

// Either coefficient array may be empty, which gives p = 0 or q = 0, but must still be 1-D. lags
// is the number of values wanted, and is called n in Python and in the error messages.
py::tuple acfArma(const py::handle &arValue, const py::handle &maValue, double sigma2, std::int64_t lags) {
    const py::array arIn = checked(arValue, "ar", 1, 1);
    const py::array maIn = checked(maValue, "ma", 1, 1);
    const int n = count(lags, "n");
    const Reals ar = reals(arIn);
    const Reals ma = reals(maIn);
    Reals gamma = output1(n);
    double *out = gamma.mutable_data();
    const int p = dim(ar, 0);
    const int q = dim(ma, 0);
    // There is no threads argument here, so 0 selects the process's count; acfFgn does the same.
    const int status = compute(0, [&] { return toeplitzAcfArma(ar.data(), p, ma.data(), q, sigma2, n, out); });
    return py::make_tuple(gamma, status);
}

// Only the length is checked here. H and sigma2 go to the library as they are, and its status
// reports on them.
py::tuple acfFgn(double H, double sigma2, std::int64_t lags) {
    const int n = count(lags, "n");
    Reals gamma = output1(n);
    double *out = gamma.mutable_data();
    const int status = compute(0, [&] { return toeplitzAcfFgn(H, sigma2, n, out); });
    return py::make_tuple(gamma, status);
}

int setThreads(int threads) { return toeplitzSetThreads(threads); }

// The library's statuses by the Python layer's names: the one table that toeplitz_link._errors maps to
// exceptions (a status added to the enum is added here, and the count below checks that none is missing).
constexpr std::pair<const char *, ToeplitzStatus> statusNames[] = {
    {"success", toeplitzStatusSuccess},
    {"breakdown", toeplitzStatusBreakdown},
    {"not_normalised", toeplitzStatusNotNormalised},
    {"length_mismatch", toeplitzStatusLengthMismatch},
    {"no_memory", toeplitzStatusNoMemory},
    {"invalid_argument", toeplitzStatusInvalidArgument},
    {"not_finite", toeplitzStatusNotFinite},
    {"not_positive", toeplitzStatusNotPositive},
    {"not_positive_definite", toeplitzStatusNotPositiveDefinite},
    {"singular", toeplitzStatusSingular},
    {"unavailable", toeplitzStatusUnavailable},
    {"overflow", toeplitzStatusOverflow},
    {"ill_conditioned", toeplitzStatusIllConditioned},
};
// This relies on toeplitzStatusIllConditioned being the last status and on the values running from
// 0 without gaps: the table's 13 entries compile only if it equals 12. A status appended after it
// must take its place on this line, or the assertion below compares with the old count.
constexpr int statusCount = static_cast<int>(toeplitzStatusIllConditioned) + 1;
static_assert(std::size(statusNames) == statusCount, "a status of ToeplitzStatus has no name in statusNames");

// Builds a new dict from name to integer value on each call; the module's initialiser calls it
// once, for STATUSES.
py::dict statuses() {
    py::dict table;
    for (const auto &[name, value] : statusNames) table[name] = static_cast<int>(value);
    return table;
}

}  // namespace

// Declared after the unnamed namespace has closed, for the same linkage reason as the declarations
// at the top.
void registerLogdet(py::module_ &module);  // logdet_module.cpp

// Runs when the module is imported; an exception thrown in here makes the import fail. The names
// given to py::arg are the keywords that Python callers use, so renaming one breaks them.
PYBIND11_MODULE(_toolkit, m) {
    m.doc() = "The in-process half of toeplitz_link: libtoeplitz on NumPy arrays. Use the toeplitz_link package.";
    m.def("version", [] { return std::string(toeplitzVersion()); });
    m.def(
        "status_string", [](int status) { return std::string(toeplitzStatusString(status)); }, py::arg("status"));
    m.def("set_threads", &setThreads, py::arg("threads"));
    m.def("clear_caches", [] { toeplitzClearCaches(); });
    m.def("threads", [] { return toeplitzThreads(); });
    // No argument has a default here or in the bindings below, so the caller passes each one.
    // threads is a plain int: None is not accepted, and 0 stands for the process's count.
    m.def("inverse", &inverse, py::arg("r"), py::arg("eps"), py::arg("threads"));
    m.def("quadratic_form", &quadraticForm, py::arg("r"), py::arg("z"), py::arg("eps"), py::arg("threads"));
    m.def("solve", &solve, py::arg("gamma"), py::arg("b"), py::arg("method"), py::arg("flags"), py::arg("threads"));
    m.def("gaussian_loglik", &gaussianLoglik, py::arg("gamma"), py::arg("z"), py::arg("method"), py::arg("flags"),
          py::arg("threads"));
    m.def("gaussian_loglik_grad", &gaussianLoglikGrad, py::arg("gamma"), py::arg("z"), py::arg("method"),
          py::arg("threads"));
    m.def("gls", &gls, py::arg("gamma"), py::arg("z"), py::arg("X"), py::arg("threads"));
    m.def("innovations", &innovations, py::arg("gamma"), py::arg("z"), py::arg("threads"));
    m.def("forecast", &forecast, py::arg("gamma"), py::arg("z"), py::arg("h"), py::arg("threads"));
    // noconvert() matters because simulate writes its answer into noise: an array of another dtype
    // or layout is refused with a TypeError, where a silent conversion would fill a temporary copy
    // and leave the caller's array unchanged.
    m.def("simulate", &simulate, py::arg("gamma"), py::arg("noise").noconvert(), py::arg("threads"));
    m.def("acf_arma", &acfArma, py::arg("ar"), py::arg("ma"), py::arg("sigma2"), py::arg("n"));
    m.def("acf_fgn", &acfFgn, py::arg("H"), py::arg("sigma2"), py::arg("n"));
    registerLogdet(m);
    registerModels(m);
    // The constants are exported as plain integers because the bindings take method as int and
    // flags as unsigned, not as the library's enum types.
    m.attr("METHOD_AUTO") = static_cast<int>(toeplitzMethodAuto);
    m.attr("METHOD_LEVINSON") = static_cast<int>(toeplitzMethodLevinson);
    m.attr("METHOD_SUPERFAST") = static_cast<int>(toeplitzMethodSuperfast);
    m.attr("REFINE") = static_cast<unsigned>(toeplitzRefine);
    m.def(
        "check_array",
        [](const py::handle &value, const std::string &name, int minRank, int maxRank) {
            // An array that is already C-contiguous float64 comes back as the same data, not as a
            // copy, so writing to the result can change the caller's array.
            return reals(checked(value, name.c_str(), minRank, maxRank));
        },
        py::arg("value"), py::arg("name"), py::arg("min_rank"), py::arg("max_rank"),
        "value as a C-contiguous float64 array after the toolkit's checks of an argument of reals.");
    m.attr("STATUS_COUNT") = statusCount;
    m.attr("STATUSES") = statuses();
    m.attr("MAX_COUNT") = static_cast<std::int64_t>(maxCount);
    registerGaps(m);
    registerCirculant(m);
}

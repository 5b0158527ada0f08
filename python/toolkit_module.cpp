// SPDX-License-Identifier: BSD-3-Clause
// toolkit_module.cpp: toeplitz_link._toolkit, the in-process half of the package: the core's two whole
// answers and the toolkit (stats/toeplitz_stats.h) called on NumPy blocks in this process, no program
// launched. Arguments are checked (dtype, rank, lengths, sizes) before anything is copied or
// allocated; every computation runs without the GIL, with the call's thread count set on the calling
// thread and taken back afterwards. Statuses go back to the Python layer (toolkit.py), which raises.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "core/toeplitz.h"
#include "stats/toeplitz_stats.h"

namespace py = pybind11;

namespace {

// The C interface counts in int: no dimension, and no block of an argument or an answer, beyond it.
constexpr std::int64_t maxCount = INT_MAX;
// The largest n x n answer (toeplitzInverse): its bytes must be representable for NumPy's allocation.
constexpr std::int64_t maxInverseCells = PTRDIFF_MAX / static_cast<std::int64_t>(sizeof(double));

using Reals = py::array_t<double, py::array::c_style | py::array::forcecast>;

[[noreturn]] void tooLarge(const char *name, std::int64_t count, std::int64_t limit) {
    throw py::value_error(std::string(name) + ": " + std::to_string(count) + " elements are more than the " +
                          std::to_string(limit) + " that the library takes");
}

// An argument of reals: any real dtype (floating, integer or boolean), of rank minRank to maxRank,
// every dimension and the element count within maxCount. Only checked: the functions convert their
// arguments (reals()) once every size and length has passed, so that a refused call copies nothing.
py::array checked(const py::handle &value, const char *name, int minRank, int maxRank) {
    py::array given = py::array::ensure(value);
    if (!given) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be an array of reals");
    }
    const char kind = given.dtype().kind();
    if (kind == 'c') throw py::type_error(std::string(name) + " must be real, not complex");
    if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
        throw py::type_error(std::string(name) + " must be an array of reals, not of dtype " +
                             std::string(py::str(given.dtype())));
    const int rank = static_cast<int>(given.ndim());
    if (rank < minRank || rank > maxRank) {
        const std::string shape = py::str(given.attr("shape"));
        const std::string wanted = minRank == maxRank ? std::to_string(minRank) + "-D" : "1-D or 2-D";
        throw py::value_error(std::string(name) + " must be " + wanted + ", not of shape " + shape);
    }
    std::int64_t count = 1;
    for (int i = 0; i < rank; ++i) {
        const std::int64_t d = given.shape(i);
        if (d > maxCount) tooLarge(name, d, maxCount);
        count *= d;
        if (count > maxCount) tooLarge(name, count, maxCount);
    }
    return given;
}

// A checked argument as C-contiguous float64: itself when it is one, else a converted copy.
Reals reals(const py::array &given) {
    Reals converted = Reals::ensure(given);
    if (!converted) throw py::error_already_set();
    return converted;
}

int dim(const py::array &a, int axis) { return static_cast<int>(a.shape(axis)); }

void sameLength(const char *what, std::int64_t got, const char *expected, std::int64_t wanted) {
    if (got != wanted)
        throw py::value_error(std::string(what) + " has length " + std::to_string(got) + ", but " + expected + " is " +
                              std::to_string(wanted));
}

int count(std::int64_t value, const char *name) {
    if (value < 0) throw py::value_error(std::string(name) + " must not be negative");
    if (value > maxCount) tooLarge(name, value, maxCount);
    return static_cast<int>(value);
}

// A fresh C-contiguous float64 array of the given shape (its element count already checked).
Reals output1(int n) { return Reals(std::vector<py::ssize_t>{n}); }

// The call's thread count on this thread for the guard's life (0: the process's count), then 0 again:
// the package never leaves a count of its own on a thread.
class CallThreads {
public:
    explicit CallThreads(int threads) {
        if (toeplitzSetCallThreads(threads) != toeplitzStatusSuccess)
            throw py::value_error("threads must be a count from 1 to 1024 (or None: the library's setting)");
    }
    ~CallThreads() { toeplitzSetCallThreads(0); }
    CallThreads(const CallThreads &) = delete;
    CallThreads &operator=(const CallThreads &) = delete;
};

#if !defined(_WIN32)
// Ctrl-C during a call on Python's main thread: while the call runs, SIGINT sets this flag, which
// the library reads between the recursion's orders (toeplitzSetCallInterrupt); the call ends within
// about one order's work, its answer is abandoned and KeyboardInterrupt raised, as Python would have
// between two bytecodes. Python's own handler is put back afterwards. Only where SIGINT means
// KeyboardInterrupt (Python's default handler), so that a program's own handler is left alone.
volatile int interruptFlag = 0;
extern "C" void onInterrupt(int) { interruptFlag = 1; }

class Interruptible {
public:
    Interruptible() {
        // Held for the process's life and never released: released at exit, after the interpreter has
        // gone, they would be freed into nothing.
        static const py::object &threading = *new py::object(py::module_::import("threading"));
        static const py::object &signal = *new py::object(py::module_::import("signal"));
        const py::object sigint = signal.attr("SIGINT");
        const py::object mainIdent = threading.attr("main_thread")().attr("ident");
        if (!mainIdent.equal(py::int_(PyThread_get_thread_ident())) ||
            !signal.attr("getsignal")(sigint).is(signal.attr("default_int_handler")))
            return;
        struct sigaction ours {};
        ours.sa_handler = onInterrupt;
        sigemptyset(&ours.sa_mask);
        interruptFlag = 0;
        if (sigaction(SIGINT, &ours, &previous_) != 0) return;
        active_ = true;
        toeplitzSetCallInterrupt(&interruptFlag);
    }
    ~Interruptible() { restore(); }
    Interruptible(const Interruptible &) = delete;
    Interruptible &operator=(const Interruptible &) = delete;
    // After the call, with the GIL: KeyboardInterrupt when Ctrl-C came during it.
    void raiseIfInterrupted() {
        const bool hit = active_ && interruptFlag != 0;
        restore();
        if (hit) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
    }

private:
    void restore() {
        if (!active_) return;
        toeplitzSetCallInterrupt(nullptr);
        sigaction(SIGINT, &previous_, nullptr);
        active_ = false;
    }
    struct sigaction previous_ {};
    bool active_ = false;
};
#else
struct Interruptible {
    void raiseIfInterrupted() {}
};
#endif

// Runs the computation f() without the GIL on `threads` threads; returns its status. Ctrl-C ends it
// with KeyboardInterrupt (Interruptible).
template <class F>
int compute(int threads, F f) {
    const CallThreads guard(threads);
    Interruptible interrupt;
    int status;
    {
        const py::gil_scoped_release release;
        status = f();
    }
    interrupt.raiseIfInterrupted();
    return status;
}

// ---- The core's whole answers ------------------------------------------------------------------

py::tuple inverse(const py::handle &rValue, double EPS, int threads) {
    const py::array rIn = checked(rValue, "r", 1, 1);
    const std::int64_t n = rIn.shape(0);
    if (n * n > maxInverseCells) tooLarge("the inverse", n * n, maxInverseCells);
    const Reals r = reals(rIn);
    Reals answer(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)});
    double *out = answer.mutable_data();
    const int order = static_cast<int>(n);
    const int status = compute(threads, [&] { return toeplitzInverse(r.data(), order, EPS, out); });
    return py::make_tuple(answer, status);
}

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

// gamma, and a series z of its length.
struct Series {
    Reals gamma;
    Reals z;
    int n;
};

Series series(const py::handle &gammaValue, const py::handle &zValue) {
    const py::array gammaIn = checked(gammaValue, "gamma", 1, 1);
    const py::array zIn = checked(zValue, "z", 1, 1);
    const int n = dim(gammaIn, 0);
    sameLength("z", zIn.shape(0), "gamma's", n);
    return Series{reals(gammaIn), reals(zIn), n};
}

py::tuple solve(const py::handle &gammaValue, const py::handle &bValue, int method, unsigned flags, int threads) {
    const py::array gammaIn = checked(gammaValue, "gamma", 1, 1);
    const py::array bIn = checked(bValue, "b", 1, 2);
    const int n = dim(gammaIn, 0);
    sameLength("b", bIn.shape(0), "gamma's", n);
    const int k = bIn.ndim() == 2 ? dim(bIn, 1) : 1;
    const Reals gamma = reals(gammaIn);
    const Reals b = reals(bIn);
    Reals x(std::vector<py::ssize_t>(b.shape(), b.shape() + b.ndim()));
    double *out = x.mutable_data();
    int status = toeplitzStatusSuccess;
    ToeplitzSolveInfo info{0.0, toeplitzSolveTolerance(n), 1.0, 0, toeplitzMethodLevinson};
    if (k > 0)
        status = compute(threads,
                         [&] { return toeplitzSolveReport(gamma.data(), n, b.data(), k, out, &info, method, flags); });
    // What the check measured, for the text of an ill-conditioned answer's exception.
    return py::make_tuple(x, status, py::make_tuple(info.backwardError, info.bound, info.condition, info.refinements));
}

py::tuple gaussianLoglik(const py::handle &gammaValue, const py::handle &zValue, int method, unsigned flags,
                         int threads) {
    const Series s = series(gammaValue, zValue);
    double loglik = 0.0;
    const int status = compute(
        threads, [&] { return toeplitzGaussianLoglik(s.gamma.data(), s.n, s.z.data(), method, flags, &loglik); });
    return py::make_tuple(loglik, status);
}

py::tuple gaussianLoglikGrad(const py::handle &gammaValue, const py::handle &zValue, int method, int threads) {
    const Series s = series(gammaValue, zValue);
    Reals grad = output1(s.n);
    double *out = grad.mutable_data();
    double loglik = 0.0;
    const int status = compute(
        threads, [&] { return toeplitzGaussianLoglikGrad(s.gamma.data(), s.n, s.z.data(), method, &loglik, out); });
    return py::make_tuple(loglik, grad, status);
}

py::tuple gls(const py::handle &gammaValue, const py::handle &zValue, const py::handle &XValue, int threads) {
    const py::array XIn = checked(XValue, "X", 1, 2);
    const Series s = series(gammaValue, zValue);
    sameLength("X", XIn.shape(0), "gamma's", s.n);
    const int p = XIn.ndim() == 2 ? dim(XIn, 1) : 1;  // a 1-D X is one column
    const Reals X = reals(XIn);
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
    const int h = count(steps, "h");
    const int n = dim(zIn, 0);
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
    const py::array gammaIn = checked(gammaValue, "gamma", 1, 1);
    if (noise.ndim() != 2 || !noise.writeable()) throw py::value_error("noise must be a writable 2-D array");
    const int n = dim(gammaIn, 0);
    sameLength("a row of noise", noise.shape(1), "gamma's", n);
    const int m = count(noise.shape(0), "the number of series");
    if (std::int64_t{m} * n > maxCount) tooLarge("the simulation", std::int64_t{m} * n, maxCount);
    const Reals gamma = reals(gammaIn);
    double *x = noise.mutable_data();
    return compute(threads, [&] { return toeplitzSimulate(gamma.data(), n, x, m, x); });
}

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
    const int status = compute(0, [&] { return toeplitzAcfArma(ar.data(), p, ma.data(), q, sigma2, n, out); });
    return py::make_tuple(gamma, status);
}

py::tuple acfFgn(double H, double sigma2, std::int64_t lags) {
    const int n = count(lags, "n");
    Reals gamma = output1(n);
    double *out = gamma.mutable_data();
    const int status = compute(0, [&] { return toeplitzAcfFgn(H, sigma2, n, out); });
    return py::make_tuple(gamma, status);
}

int setThreads(int threads) { return toeplitzSetThreads(threads); }

}  // namespace

PYBIND11_MODULE(_toolkit, m) {
    m.doc() = "The in-process half of toeplitz_link: libtoeplitz on NumPy arrays. Use the toeplitz_link package.";
    m.def("version", [] { return std::string(toeplitzVersion()); });
    m.def(
        "status_string", [](int status) { return std::string(toeplitzStatusString(status)); }, py::arg("status"));
    m.def("set_threads", &setThreads, py::arg("threads"));
    m.def("clear_caches", [] { toeplitzClearCaches(); });
    m.def("threads", [] { return toeplitzThreads(); });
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
    m.def("simulate", &simulate, py::arg("gamma"), py::arg("noise").noconvert(), py::arg("threads"));
    m.def("acf_arma", &acfArma, py::arg("ar"), py::arg("ma"), py::arg("sigma2"), py::arg("n"));
    m.def("acf_fgn", &acfFgn, py::arg("H"), py::arg("sigma2"), py::arg("n"));
    m.attr("METHOD_AUTO") = static_cast<int>(toeplitzMethodAuto);
    m.attr("METHOD_LEVINSON") = static_cast<int>(toeplitzMethodLevinson);
    m.attr("METHOD_SUPERFAST") = static_cast<int>(toeplitzMethodSuperfast);
    m.attr("REFINE") = static_cast<unsigned>(toeplitzRefine);
    m.attr("STATUS_COUNT") = static_cast<int>(toeplitzStatusIllConditioned) + 1;
}

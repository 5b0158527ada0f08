// SPDX-License-Identifier: BSD-3-Clause
// toolkit_arrays.h: what the bindings of toeplitz_link._toolkit share (toolkit_module.cpp and the files
// that register into it): the one check of an argument of reals (dtype, rank, element count, with the
// messages that toeplitz_link._errors documents), its conversion to C-contiguous float64, the lengths,
// and a computation without the GIL on the call's thread count.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "toeplitz.h"
#include "toeplitz_stats.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace toolkit_arrays {

namespace py = pybind11;

// The C interface counts in int: no dimension, and no block of an argument or an answer, beyond it.
constexpr std::int64_t maxCount = INT_MAX;

using Reals = py::array_t<double, py::array::c_style | py::array::forcecast>;

[[noreturn]] inline void tooLarge(const char *name, std::int64_t count, std::int64_t limit) {
    throw py::value_error(std::string(name) + ": " + std::to_string(count) + " elements are more than the " +
                          std::to_string(limit) + " that the library takes");
}

// An argument of reals: any real dtype (floating, integer or boolean), of rank minRank to maxRank,
// every dimension and the element count within maxCount. Only checked: the functions convert their
// arguments (reals()) once every size and length has passed, so that a refused call copies nothing.
inline py::array checked(const py::handle &value, const char *name, int minRank, int maxRank) {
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
inline Reals reals(const py::array &given) {
    Reals converted = Reals::ensure(given);
    if (!converted) throw py::error_already_set();
    return converted;
}

inline int dim(const py::array &a, int axis) { return static_cast<int>(a.shape(axis)); }

inline void sameLength(const char *what, std::int64_t got, const char *expected, std::int64_t wanted) {
    if (got != wanted)
        throw py::value_error(std::string(what) + " has length " + std::to_string(got) + ", but " + expected + " is " +
                              std::to_string(wanted));
}

inline int count(std::int64_t value, const char *name) {
    if (value < 0) throw py::value_error(std::string(name) + " must not be negative");
    if (value > maxCount) tooLarge(name, value, maxCount);
    return static_cast<int>(value);
}

// A fresh C-contiguous float64 array of the given shape (its element count already checked).
inline Reals output1(int n) { return Reals(std::vector<py::ssize_t>{n}); }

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
inline volatile int interruptFlag = 0;
extern "C" inline void toolkitOnInterrupt(int) { interruptFlag = 1; }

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
        ours.sa_handler = toolkitOnInterrupt;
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

// gamma, and a series z of its length.
struct Series {
    Reals gamma;
    Reals z;
    int n;
};

inline Series series(const py::handle &gammaValue, const py::handle &zValue) {
    const py::array gammaIn = checked(gammaValue, "gamma", 1, 1);
    const py::array zIn = checked(zValue, "z", 1, 1);
    const int n = dim(gammaIn, 0);
    sameLength("z", zIn.shape(0), "gamma's", n);
    return Series{reals(gammaIn), reals(zIn), n};
}

}  // namespace toolkit_arrays

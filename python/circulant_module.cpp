// SPDX-License-Identifier: BSD-3-Clause
// circulant_module.cpp: simulation by circulant embedding in toeplitz_link._toolkit: a plan object
// over toeplitzCirculantPlanCreate (freed with the object) and its draws from the caller's noise.
// Arguments are checked before anything is allocated; the computations run without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stats/toeplitz_stats.h"
#include "toolkit_arrays.h"

namespace py = pybind11;

namespace {

using Reals = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The call's thread count on this thread while the guard lives (0: the process's).
using Threads = toolkit_arrays::CallThreads;

struct PlanFree {
    void operator()(ToeplitzCirculantPlan *plan) const { toeplitzCirculantPlanFree(plan); }
};

class CirculantPlan {
public:
    CirculantPlan(ToeplitzCirculantPlan *plan, int n) : plan_(plan), n_(n) {
        long long m = 0;
        toeplitzCirculantPlanSize(plan, &m);
        size_ = static_cast<std::int64_t>(m);
    }
    std::int64_t size() const { return size_; }
    int length() const { return n_; }

    // noise: k x size C-contiguous float64; returns (x of k x n, status).
    py::tuple draw(const py::array_t<double, py::array::c_style> &noise, int threads) const {
        if (noise.ndim() != 2 || noise.shape(1) != size_)
            throw py::value_error("noise must be of shape (k, " + std::to_string(size_) + ")");
        if (noise.shape(0) > INT_MAX || noise.shape(0) * static_cast<std::int64_t>(n_) > INT_MAX)
            throw py::value_error("the draws are more than the 2147483647 values that the library takes");
        const int k = static_cast<int>(noise.shape(0));
        Reals x(std::vector<py::ssize_t>{k, n_});
        double *out = x.mutable_data();
        const double *in = noise.data();
        int status = 0;
        {
            const Threads guard(threads);
            const py::gil_scoped_release release;
            status = toeplitzCirculantDraw(plan_.get(), in, k, out);
        }
        return py::make_tuple(x, status);
    }

private:
    std::unique_ptr<ToeplitzCirculantPlan, PlanFree> plan_;
    int n_;
    std::int64_t size_ = 0;
};

// (plan or None, status) for the first n of gamma's lags, the others its continuation.
py::tuple circulantPlan(const Reals &gamma, std::int64_t n) {
    if (gamma.ndim() != 1) throw py::value_error("gamma must be 1-D");
    if (gamma.shape(0) > INT_MAX) throw py::value_error("gamma has more than 2147483647 values");
    if (n < 1 || n > gamma.shape(0)) throw py::value_error("nobs must be from 1 to len(gamma)");
    const int count = static_cast<int>(gamma.shape(0)), order = static_cast<int>(n);
    ToeplitzCirculantPlan *plan = nullptr;
    int status = 0;
    {
        const py::gil_scoped_release release;
        status = toeplitzCirculantPlanCreate(gamma.data(), count, order, &plan);
    }
    if (status != toeplitzStatusSuccess) return py::make_tuple(py::none(), status);
    return py::make_tuple(CirculantPlan(plan, order), status);
}

}  // namespace

void registerCirculant(py::module_ &module) {
    py::class_<CirculantPlan>(module, "CirculantPlan")
        .def_property_readonly("size", &CirculantPlan::size)
        .def_property_readonly("nobs", &CirculantPlan::length)
        .def("draw", &CirculantPlan::draw, py::arg("noise").noconvert(), py::arg("threads"));
    module.def("circulant_plan", &circulantPlan, py::arg("gamma"), py::arg("nobs"));
}

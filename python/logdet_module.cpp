// SPDX-License-Identifier: BSD-3-Clause
// logdet_module.cpp: the binding of toeplitzLogdetQuadform in toeplitz_link._toolkit: log det T(gamma)
// and z' T(gamma)^-1 z of one series, checked as every toolkit argument is (toolkit_arrays.h), computed
// without the GIL. The status goes back to toeplitz_link.logdet, which raises.
#include <pybind11/pybind11.h>

#include "stats/toeplitz_stats.h"
#include "toolkit_arrays.h"

namespace py = pybind11;

namespace {

using namespace toolkit_arrays;

// (logdet, quadform, status).
py::tuple logdetQuadform(const py::handle &gammaValue, const py::handle &zValue, int method, unsigned flags,
                         int threads) {
    const Series s = series(gammaValue, zValue);
    double logdet = 0.0;
    double quadform = 0.0;
    const int status = compute(threads, [&] {
        return toeplitzLogdetQuadform(s.gamma.data(), s.n, s.z.data(), &logdet, &quadform, method, flags);
    });
    return py::make_tuple(logdet, quadform, status);
}

}  // namespace

void registerLogdet(py::module_ &module) {
    module.def("logdet_quadform", &logdetQuadform, py::arg("gamma"), py::arg("z"), py::arg("method"), py::arg("flags"),
               py::arg("threads"));
}

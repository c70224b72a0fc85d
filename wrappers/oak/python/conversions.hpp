#ifndef VEXOLAN_PYTHON_CONVERSIONS_HPP
#define VEXOLAN_PYTHON_CONVERSIONS_HPP

// Conversions every binding shares. Plain numbers, strings, nested std::array
// matrices (as lists of rows), vectors and maps go through pybind11's own casters
// (pybind11/stl.h); what needs a rule of its own is here.

#include <array>
#include <cstddef>
#include <memory>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace binding {

namespace py = pybind11;

// A row-major nested matrix as a new float64 numpy array of shape (N, N) that owns
// its data, so writing into it never reaches the native object. numpy is imported
// here, on the first call, and not when the module loads.
template <std::size_t N>
py::array matrixToArray(const std::array<std::array<double, N>, N> &matrix) {
    constexpr py::ssize_t size = static_cast<py::ssize_t>(N);
    py::array_t<double> array({size, size});
    auto out = array.template mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < size; ++i) {
        for (py::ssize_t j = 0; j < size; ++j) out(i, j) = matrix[i][j];
    }
    return std::move(array);
}

// A shared native object as Python sees it: pybind11 holds classes by
// std::shared_ptr<T>, while the native records point to const objects. Python
// shares ownership; the bindings expose no member that changes such an object.
template <class T>
std::shared_ptr<T> shareWithPython(const std::shared_ptr<const T> &object) {
    return std::const_pointer_cast<T>(object);
}

} // namespace binding

#endif

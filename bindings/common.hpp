// Included first by every binding source so that all translation units see
// the same pybind11 setup, including the conversions of the core classes
// below: every source converts a class's instances in the same way.
#pragma once

#include <pybind11/critical_section.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "feistel_permutation.hpp"
#include "io_block_shuffle.hpp"
#include "sampler.hpp"
#include "simple_shuffle.hpp"
#include "splitmix64.hpp"

namespace py = pybind11;

namespace zephyl::bindings {

using u64 = std::uint64_t;

// Converts the Python instance a method is called on (self) to its core
// object, refusing an instance whose core object was never constructed.
//
// Such instances exist: cls.__new__(cls) skips __init__, and so does a
// subclass whose __init__ does not call ours (the metaclass reports that only
// after the fact, and the subclass may have kept self by then). pybind11 would
// hand the method freshly allocated, never-constructed memory (it allocates it
// lazily for constructors that build in place), so a query would read garbage
// and a walk could run forever. Bound methods receive self through this
// conversion whether they are member pointers or lambdas, so this one check
// guards every method, present and future, without touching a signature: the
// converter keeps pybind11's type name, and signatures show self as the class.
template <typename T>
class initialised_instance_caster : public py::detail::type_caster_base<T> {
public:
    bool load(py::handle src, bool convert) {
        const py::detail::type_info* tinfo = this->typeinfo;
        if (tinfo != nullptr && src && PyObject_TypeCheck(src.ptr(), tinfo->type)) {
            auto* inst = reinterpret_cast<py::detail::instance*>(src.ptr());
            // Finds the part of the instance that belongs to T also when a
            // Python class derives from several of the module's classes.
            if (!inst->get_value_and_holder(tinfo).holder_constructed()) {
                refuse(src, tinfo);
            }
        }
        // Anything else (None, another class) fails to load as before and
        // gets the binding library's incompatible-arguments TypeError.
        return py::detail::type_caster_base<T>::load(src, convert);
    }

private:
    [[noreturn]] static void refuse(py::handle src, const py::detail::type_info* tinfo) {
        const auto name_of = [](py::handle type) { return py::cast<std::string>(type.attr("__name__")); };
        const py::handle cls(reinterpret_cast<PyObject*>(tinfo->type));
        throw py::type_error(name_of(py::type::handle_of(src)) + " object is not initialised: " + name_of(cls) +
                             ".__init__() has not run on it");
    }
};

// The conversion of self for the classes whose methods change the instance
// (Sampler.set_epoch replaces its order, SplitMix64.next advances its state):
// besides the check above, it begins a critical section on the instance,
// which ends when the call releases its arguments, after the result is made.
// Without the GIL (free-threaded CPython) a call on such an instance then
// never sees another one half-done, say a read of a sampler's order while
// set_epoch replaces it; with the GIL the section is empty and compiles away,
// the call holding the GIL throughout as before. Nothing in these methods
// waits or runs Python code, so the section is never suspended mid-call.
template <typename T>
class locked_instance_caster : public initialised_instance_caster<T> {
public:
    bool load(py::handle src, bool convert) {
        if (!initialised_instance_caster<T>::load(src, convert)) return false;
        if (!section_) section_.emplace(src);
        return true;
    }

private:
    std::optional<py::scoped_critical_section> section_;
};

// A Python list of ints made from a vector of results. pybind11's own
// conversion reports a failed allocation as RuntimeError or TypeError with the
// MemoryError only as its cause; here the MemoryError itself reaches the
// caller and nothing of the list survives.
inline py::typing::List<u64> to_int_list(const std::vector<u64>& values) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (list == nullptr) throw py::error_already_set();
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
        if (item == nullptr) {
            // Freed before the throw rather than while unwinding: memory ran
            // out one small int at a time, and the throw itself may need some
            // (a thread's first C++ exception allocates the C++ runtime's
            // thread-local state, and the C library aborts when it cannot).
            Py_DECREF(list);
            throw py::error_already_set();
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);  // steals item
    }
    return py::reinterpret_steal<py::typing::List<u64>>(list);
}

void bind_batch_indices(py::module_& m);
void bind_splitmix64(py::module_& m);
void bind_feistel_permutation(py::module_& m);
void bind_io_block_shuffle(py::module_& m);
void bind_simple_shuffle(py::module_& m);
void bind_sampler(py::module_& m);

}  // namespace zephyl::bindings

namespace pybind11::detail {

template <>
class type_caster<zephyl::SplitMix64> : public zephyl::bindings::locked_instance_caster<zephyl::SplitMix64> {};
template <>
class type_caster<zephyl::FeistelPermutation>
    : public zephyl::bindings::initialised_instance_caster<zephyl::FeistelPermutation> {};
template <>
class type_caster<zephyl::IOBlockShuffle>
    : public zephyl::bindings::initialised_instance_caster<zephyl::IOBlockShuffle> {};
template <>
class type_caster<zephyl::SimpleShuffle> : public zephyl::bindings::initialised_instance_caster<zephyl::SimpleShuffle> {
};
template <>
class type_caster<zephyl::Sampler> : public zephyl::bindings::locked_instance_caster<zephyl::Sampler> {};

}  // namespace pybind11::detail

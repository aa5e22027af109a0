// The argument and result types the bindings convert themselves, each with its type caster, and
// the bindings' own call policies (keep_owner, initialized_args): every specialisation inside
// pybind11::detail, the namespace pybind11 is extended through. The other file that uses that
// namespace is pybind11_internals.h (which also pins the pybind11 version); nothing else does.
// A type and its caster are declared together here, so no file can convert the type without it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/initialized.h"
#include "bindings/keep_owner.h"
#include "bindings/numpy_conversions.h"
#include "bindings/pybind11_internals.h"
#include "bindings/type_name.h"

namespace lumarc::bindings {

// Seed: the argument type of a seed, an unsigned 32-bit integer that only integers convert to.
// pybind11's own integer conversion also takes any object with __int__ (a NumPy float32 1.9
// became 1) while it refuses a Python float; here every non-integer is refused alike, bools too.
struct Seed {
  std::uint32_t value = 0;
};

// Whether `obj` is a truth value (a Python bool or a NumPy bool), which no numeric setting takes:
// True is no count, rate or size, though Python's bool is an int.
inline bool is_truth_value(PyObject* obj) {
  return PyBool_Check(obj) || std::strncmp(Py_TYPE(obj)->tp_name, "numpy.bool", 10) == 0;
}

// Integer<T>: the argument type of an integer setting (a size, a count, an opset). Integers are
// the objects with __index__ (Python ints, NumPy integers), bools excepted; pybind11's own
// conversion would take True as 1 and a NumPy float32 1.9 as 1. The range is T's, as pybind11
// checks it (TypeError beyond it).
template <class T>
struct Integer {
  T value{};
};

// Real: the argument type of a floating-point setting, as given (a double), so that the
// setting's rule can show a value float32 cannot hold as it was written. Python floats and ints,
// NumPy numbers and other objects with __float__ convert; bools do not.
struct Real {
  double value = 0.0;
};

// A matrix argument of DataLoader (loader_arrays.h). A NumPy array with 1 or 2 dimensions stays
// the caller's object until the loader knows whether it copies or borrows it; anything else is
// converted on the way in, as every matrix argument is (and refused there, with pybind11's own
// TypeError, when it does not convert). Its signature shows the type of every other matrix
// argument.
struct MatrixArg {
  pybind11::object obj;
  std::optional<Matrix> converted;  // set unless obj is an ndarray
};

// The input of Module.predict: the matrix, converted as every matrix argument is (a 1-D array of n
// values becomes n rows of one column), and whether it came as one dimension, so that a model
// that fails on it can say to pass rows. Shown in signatures as the matrix it is.
struct RowsArg {
  const ConstMatrixRef* matrix = nullptr;  // held by the caster for the call
  bool one_dimensional = false;
};

// An array made by export_view (tensor_views.h); shown in signatures as the writable row-major
// matrix it is. Its caster returns the array itself: a return value policy has no effect on it.
struct TensorView {
  pybind11::array array;
};

// The example argument of Module.export_onnx: any NumPy array, so that export_onnx itself can
// say what is wrong with its dtype or shape; shown in signatures as the float32 matrix it must be.
struct ExampleArray {
  pybind11::array array;
};

// A file path argument: a str, bytes or any os.PathLike, as open() takes them (os.fspath), or a
// bytearray, held
// as the bytes the file system sees (a str encoded as os.fsencode does). Its caster refuses a
// path with a NUL byte, which would name another file, with a ValueError showing the whole path.
struct FilePath {
  std::string bytes;
};

// Runs `file_call` (a FilePath's write or read, which may release the GIL) and raises a
// std::runtime_error from it as RuntimeError, its message decoded as UTF-8 with any other bytes
// shown as \xNN escapes: a bytes path need not be UTF-8. Call it with the GIL held.
template <class FileCall>
void run_file_call(FileCall file_call) {
  try {
    file_call();
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    pybind11::object message = pybind11::reinterpret_steal<pybind11::object>(PyUnicode_DecodeUTF8(
        what.data(), static_cast<Py_ssize_t>(what.size()), "backslashreplace"));
    if (!message) throw pybind11::error_already_set();
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw pybind11::error_already_set();
  }
}

// fast_fit's callback argument: a callable or None; anything else is a TypeError before the call.
class EpochCallback : public pybind11::object {
 public:
  static int is_callback(PyObject* obj) { return obj == Py_None || PyCallable_Check(obj); }
  PYBIND11_OBJECT_DEFAULT(EpochCallback, pybind11::object, is_callback)
};

// fast_fit's and evaluate's metrics argument: a sequence of names (a list or a tuple); a lone
// str, which would be read as a sequence of one-letter names, is a TypeError before the call.
class MetricNames : public pybind11::object {
 public:
  static int is_names(PyObject* obj) {
    return PySequence_Check(obj) && !PyUnicode_Check(obj) && !PyBytes_Check(obj);
  }
  PYBIND11_OBJECT_DEFAULT(MetricNames, pybind11::object, is_names)

  // Each item must be a str (TypeError naming the item otherwise).
  std::vector<std::string> names(const char* who) const {
    std::vector<std::string> out;
    for (pybind11::handle item : pybind11::reinterpret_borrow<pybind11::sequence>(*this)) {
      if (!pybind11::isinstance<pybind11::str>(item)) {
        throw pybind11::type_error(std::string(who) + ": metrics must be names (str), got " +
                                   std::string(pybind11::repr(item)));
      }
      out.push_back(item.cast<std::string>());
    }
    return out;
  }
};

// Call policy: after the call, argument Nurse keeps argument Patient alive (1 is self, 0 the
// result; when the result is a list, each element is a nurse). Only wrappers this call created
// are linked: an existing wrapper is linked to its tensor's owner already, and a tensor's owner
// never changes. The link is a pybind11 patient (keep_owner.h).
template <std::size_t Nurse, std::size_t Patient>
struct keep_owner {};

// Call policy: refuses a call in which `self` or another argument is a wrapper that holds no
// engine object yet (initialized.h).
struct initialized_args {};

}  // namespace lumarc::bindings

namespace pybind11::detail {

template <>
struct type_caster<lumarc::bindings::Seed> {
  PYBIND11_TYPE_CASTER(lumarc::bindings::Seed, const_name("int"));

  // Integers are the objects with __index__ (Python ints, NumPy integers); the range check is
  // pybind11's, so a negative seed or one above 4294967295 fails as before.
  bool load(handle src, bool convert) {
    if (!src || lumarc::bindings::is_truth_value(src.ptr()) || !PyIndex_Check(src.ptr())) {
      return false;
    }
    make_caster<std::uint32_t> inner;
    if (!inner.load(src, convert)) return false;
    value.value = cast_op<std::uint32_t>(inner);
    return true;
  }

  static handle cast(const lumarc::bindings::Seed& seed, return_value_policy policy,
                     handle parent) {
    return make_caster<std::uint32_t>::cast(seed.value, policy, parent);
  }
};

template <class T>
struct type_caster<lumarc::bindings::Integer<T>> {
  PYBIND11_TYPE_CASTER(lumarc::bindings::Integer<T>, const_name("int"));

  bool load(handle src, bool convert) {
    if (!src || lumarc::bindings::is_truth_value(src.ptr()) || !PyIndex_Check(src.ptr())) {
      return false;
    }
    make_caster<T> inner;
    if (!inner.load(src, convert)) return false;
    value.value = cast_op<T>(inner);
    return true;
  }

  static handle cast(const lumarc::bindings::Integer<T>& v, return_value_policy policy,
                     handle parent) {
    return make_caster<T>::cast(v.value, policy, parent);
  }
};

template <>
struct type_caster<lumarc::bindings::Real> {
  PYBIND11_TYPE_CASTER(lumarc::bindings::Real, const_name("float"));

  bool load(handle src, bool convert) {
    if (!src || lumarc::bindings::is_truth_value(src.ptr())) return false;
    make_caster<double> inner;
    if (!inner.load(src, convert)) return false;
    value.value = cast_op<double>(inner);
    return true;
  }

  static handle cast(const lumarc::bindings::Real& v, return_value_policy policy, handle parent) {
    return make_caster<double>::cast(v.value, policy, parent);
  }
};

template <>
struct type_caster<lumarc::bindings::MatrixArg> {
  PYBIND11_TYPE_CASTER(lumarc::bindings::MatrixArg, make_caster<lumarc::bindings::Matrix>::name);
  bool load(handle src, bool convert) {
    if (!src) return false;
    if (isinstance<array>(src)) {
      const auto dims = reinterpret_borrow<array>(src).ndim();
      if (dims != 1 && dims != 2) return false;  // as the matrix caster refuses it
      value.obj = reinterpret_borrow<object>(src);
      return true;
    }
    make_caster<lumarc::bindings::Matrix> matrix;
    if (!matrix.load(src, convert)) return false;
    value.obj = reinterpret_borrow<object>(src);
    value.converted = cast_op<lumarc::bindings::Matrix&&>(std::move(matrix));
    return true;
  }
};

template <>
struct type_caster<lumarc::bindings::RowsArg> {
  PYBIND11_TYPE_CASTER(lumarc::bindings::RowsArg,
                       make_caster<lumarc::bindings::ConstMatrixRef>::name);

  bool load(handle src, bool convert) {
    if (!src || !inner_.load(src, convert)) return false;
    value.matrix = &static_cast<lumarc::bindings::ConstMatrixRef&>(inner_);
    if (isinstance<array>(src)) {
      value.one_dimensional = reinterpret_borrow<array>(src).ndim() == 1;
    } else if (PyList_Check(src.ptr()) || PyTuple_Check(src.ptr())) {
      // A flat list of numbers, [1.0, 2.0, ...]; a list of rows has lists or arrays inside.
      const sequence items = reinterpret_borrow<sequence>(src);
      value.one_dimensional = items.size() > 0 && !PySequence_Check(items[0].ptr());
    }
    return true;
  }

 private:
  make_caster<lumarc::bindings::ConstMatrixRef> inner_;
};

template <>
struct type_caster<lumarc::bindings::TensorView> {
  static constexpr auto name = make_caster<lumarc::bindings::MatrixView>::name;
  static handle cast(const lumarc::bindings::TensorView& view, return_value_policy, handle) {
    return view.array.inc_ref();
  }
};

template <>
struct type_caster<lumarc::bindings::ExampleArray> {
  PYBIND11_TYPE_CASTER(lumarc::bindings::ExampleArray,
                       make_caster<lumarc::bindings::ConstMatrixRef>::name);
  bool load(handle src, bool) {
    if (!isinstance<array>(src)) return false;
    value.array = reinterpret_borrow<array>(src);
    return true;
  }
};

template <>
struct type_caster<lumarc::bindings::FilePath> {
  PYBIND11_TYPE_CASTER(lumarc::bindings::FilePath,
                       const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]"));

  // Anything os.fspath refuses does not convert (pybind11's TypeError names the argument types).
  bool load(handle src, bool) {
    if (!src) return false;
    // A bytearray too, which the weight file's methods have always taken (open() does not).
    if (PyByteArray_Check(src.ptr())) {
      value.bytes.assign(PyByteArray_AS_STRING(src.ptr()),
                         static_cast<std::size_t>(PyByteArray_GET_SIZE(src.ptr())));
      return refuse_nul(src);
    }
    object path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
    if (!path) {
      PyErr_Clear();
      return false;
    }
    object bytes = PyBytes_Check(path.ptr())
                       ? path
                       : reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!bytes) throw error_already_set();  // a str the file system encoding cannot hold
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw error_already_set();
    value.bytes.assign(data, static_cast<std::size_t>(size));
    return refuse_nul(path);
  }

 private:
  bool refuse_nul(handle path) const {
    if (value.bytes.find('\0') != std::string::npos) {
      throw value_error("the path contains a NUL byte: " + std::string(repr(path)));
    }
    return true;
  }
};

template <>
struct handle_type_name<lumarc::bindings::EpochCallback> {
  static constexpr auto name =
      const_name("Optional[Callable[[int, float, Optional[float]], object]]");
};

template <>
struct handle_type_name<lumarc::bindings::MetricNames> {
  static constexpr auto name = const_name("collections.abc.Sequence[str]");
};

template <std::size_t Nurse, std::size_t Patient>
struct process_attribute<lumarc::bindings::keep_owner<Nurse, Patient>>
    : public process_attribute_default<lumarc::bindings::keep_owner<Nurse, Patient>> {
  static handle argument(function_call& call, handle ret, std::size_t n) {
    if (n == 0) return ret;
    if (n == 1 && call.init_self) return call.init_self;
    return n <= call.args.size() ? call.args[n - 1] : handle();
  }
  static void postcall(function_call& call, handle ret) {
    handle nurse = argument(call, ret, Nurse);
    handle patient = argument(call, ret, Patient);
    if (!nurse || !patient) return;  // the call failed; the error is on its way
    // A new result has no reference but the one being returned (or the list's, for items).
    if (PyList_Check(nurse.ptr())) {
      for (handle item : reinterpret_borrow<list>(nurse)) {
        if (Py_REFCNT(item.ptr()) == 1) lumarc::bindings::add_patient_once(item, patient);
      }
    } else if (Nurse != 0 || Py_REFCNT(nurse.ptr()) == 1) {
      lumarc::bindings::add_patient_once(nurse, patient);
    }
  }
};

template <>
struct process_attribute<lumarc::bindings::initialized_args>
    : public process_attribute_default<lumarc::bindings::initialized_args> {
  // Runs after the arguments are converted and before the call.
  static void precall(function_call& call) {
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      handle arg = call.args[i];
      if (!lumarc::bindings::internals::release_if_uninitialised(arg)) continue;
      const std::string cls = lumarc::bindings::type_name(arg);
      if (i == 0 && call.func.is_method) {
        lumarc::bindings::refuse_uninitialised(arg, cls + "." + call.func.name, "the object");
      }
      lumarc::bindings::refuse_uninitialised(arg, call.func.name,
                                             "argument " + std::to_string(i) + " (" + cls + ")");
    }
  }
};

}  // namespace pybind11::detail

/*
 * Wraps an `explain::TableBank` as `_TableBank`, an `Owned` object that holds the bank on the
 * heap. Its attributes and methods run with the interpreter lock held. Instances are built only
 * through `wrap_table_bank`, which needs `make_table_bank_type` to have stored the class first.
 */
#include "python/table_bank.h"

#include <array>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "python/arrays.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/owned.h"
#include "python/py_ref.h"

namespace fq::py {
namespace {

using BankObject = Owned<explain::TableBank>;

// Null until `make_table_bank_type` runs. `wrap` raises RuntimeError while it is null.
PyTypeObject* g_table_bank_type = nullptr;

const explain::TableBank& bank_of(PyObject* self) { return BankObject::of(self); }

PyObject* get_f0(PyObject* self, void* /*closure*/) { return PyFloat_FromDouble(bank_of(self).f0); }

PyObject* get_n_tables(PyObject* self, void* /*closure*/) {
  const explain::TableBank& bank = bank_of(self);
  // Counts plain and factored tables together.
  return PyLong_FromSize_t(bank.tables.size() + bank.factored.size());
}

PyObject* bank_score_cells(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"cells"};
  std::array<PyObject*, 1> given{};
  if (!parse_arguments("score_cells", args, kwargs, kNames, given)) return nullptr;
  // A missing argument is left null by `parse_arguments`, so the required check and its TypeError
  // are done here.
  if (given[0] == nullptr) {
    PyErr_SetString(PyExc_TypeError, "score_cells() missing required argument 'cells' (pos 1)");
    return nullptr;
  }
  std::vector<std::uint32_t> cells;
  // On failure `u32_list` leaves a Python error set, which is returned as is.
  if (!u32_list(given[0], "cells", cells)) return nullptr;
  Result<double> score = bank_of(self).score(cells);
  if (!score) return py_err(std::move(score).error());
  return PyFloat_FromDouble(*score);
}

PyObject* bank_sobol(PyObject* self, PyObject* /*unused*/) {
  std::vector<std::pair<explain::FeatureSet, double>> shares;
  try {
    // Only allocation failure is caught here and turned into MemoryError.
    shares = bank_of(self).sobol();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // The list starts with empty slots. If a later step fails, dropping `list` frees the items
  // filled so far.
  auto list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(shares.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    auto features = PyRef::steal(uint_list(shares[i].first.ids));
    if (!features) return nullptr;
    auto share = PyRef::steal(PyFloat_FromDouble(shares[i].second));
    if (!share) return nullptr;
    // `PyTuple_Pack` takes its own references, so `features` and `share` can release theirs at the
    // end of each pass.
    PyObject* pair = PyTuple_Pack(2, features.get(), share.get());
    if (pair == nullptr) return nullptr;
    // `SET_ITEM` steals `pair`, so it needs no release of its own.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

PyMethodDef kMethods[] = {
    {"score_cells", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bank_score_cells)),
     METH_VARARGS | METH_KEYWORDS, "score_cells($self, cells)\n--\n\n"},
    {"sobol", bank_sobol, METH_NOARGS, "sobol($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"f0", get_f0, nullptr, nullptr, nullptr},
    {"n_tables", get_n_tables, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(BankObject::dealloc)},
    {Py_tp_doc, const_cast<char*>("Low-level Python table-bank wrapper.")},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "_fen_quill._TableBank",
    sizeof(BankObject),
    0,
    kOwnedTypeFlags,
    kSlots,
};

}  // namespace

PyObject* make_table_bank_type(PyObject* module) { return BankObject::make_type(module, &kSpec, &g_table_bank_type); }

PyObject* wrap_table_bank(explain::TableBank&& bank) {
  return BankObject::wrap(g_table_bank_type, std::move(bank));
}

}  // namespace fq::py

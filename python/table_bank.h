// `_TableBank`: a read-only view of one purified table bank.
//
// Instances come only from `_Model.explain`; the class cannot be called.
// Its queries are fast lookups and run with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/explain/bank.h"

namespace fq::py {

// Creates the `_TableBank` class object (a new reference) and remembers it
// for `wrap_table_bank`; null with a Python error set on failure.
PyObject* make_table_bank_type(PyObject* module);

// A new `_TableBank` that takes over `bank`; null with a Python error set.
PyObject* wrap_table_bank(explain::TableBank&& bank);

}  // namespace fq::py

// The NumPy C API for every source of the extension.
//
// NumPy keeps its function table in one static per extension: the module
// source defines FQ_NUMPY_IMPORT and calls `import_array` at initialisation;
// every other source sees the same table through the unique symbol.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL fq_numpy_api
#ifndef FQ_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

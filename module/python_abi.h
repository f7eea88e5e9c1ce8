// The interpreter-version test in PyInit__vardomix can only report a mismatch once the
// interpreter has loaded the library, and CPython loads extensions with every symbol bound
// at once. Functions that pybind11 uses when built for 3.12 but that another interpreter does
// not export are referenced weakly, so that interpreter loads the library and gets the version
// error: CPython 3.13 dropped _PyThreadState_UncheckedGet; 3.10 and earlier do not export
// PyObject_Vectorcall (an inline function there); 3.8 and earlier lack the rest, added between
// 3.7 and 3.9. Nothing calls them before the version test has passed.
#pragma once

#include <Python.h>

#pragma weak _PyThreadState_UncheckedGet
#pragma weak PyObject_Vectorcall
#pragma weak PyCMethod_New
#pragma weak PyFrame_GetBack
#pragma weak PyFrame_GetCode
#pragma weak PyIndex_Check
#pragma weak PyInterpreterState_Get
#pragma weak PyInterpreterState_GetDict
#pragma weak PyInterpreterState_Main
#pragma weak PyThread_tss_create
#pragma weak PyThread_tss_delete
#pragma weak PyThread_tss_get
#pragma weak PyThread_tss_set

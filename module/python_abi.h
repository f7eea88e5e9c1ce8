// The interpreter-version test in PyInit__vardomix can only report a mismatch once the
// interpreter has loaded the library, and CPython loads extensions with every symbol bound
// at once. CPython 3.13 no longer exports this private function, which pybind11 uses when
// built for 3.12; a weak reference lets 3.13 load the library and get the version error.
// Nothing calls it before the version test has passed.
#pragma once

#include <Python.h>

#pragma weak _PyThreadState_UncheckedGet

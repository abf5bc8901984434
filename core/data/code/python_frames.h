#pragma once

// The frame's pandas form for code that holds the interpreter lock itself: the partition
// module that Dask's processes import into their own python3, and the worker's Dask engine.
// Plain PyObject pointers, so that no pybind11 type crosses the library's edge.

#include "core/data/data_frame.h"

#include <QStringList>

typedef struct _object PyObject;

namespace velmoracore {

// Sets up the conversion helpers in an interpreter this library did not start (an extension
// module imported by python3). With the lock held; later calls do nothing.
void attach_running_interpreter();

// With the lock held. A new reference to a pandas.DataFrame; on a Python error the error is
// set and null is returned.
PyObject *frame_to_pandas_object(const DataFrame &df);
// The frame of a pandas.DataFrame (borrowed). Throws ValueError (the Python error's text)
// when the frame cannot hold it.
DataFrame pandas_object_to_frame(PyObject *pdf, QStringList *converted = nullptr);

} // namespace velmoracore

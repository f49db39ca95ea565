// `name in t.__dir__()` for a tensor, answered without building the listing when its __dir__ is
// torch's own and no torch function override can take over.
#pragma once

#include "core/errors.hpp"

namespace velmora::tensor_dir {

// Captures torch.Tensor.__dir__, type.__dir__ and the torch function pieces they depend on.
void init(PyObject* torch);

enum class Listed { yes, no, unknown };

// Whether `name` (an exact str) is in t.__dir__(); unknown, with nothing run, where only the
// real call can tell.
Listed lists(PyObject* t, PyObject* name);

}  // namespace velmora::tensor_dir

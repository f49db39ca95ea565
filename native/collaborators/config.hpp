// What both deliverables ask of the package's sibling modules: their names, the
// configuration object `pc` and its getters, and the training-time attributes.
#pragma once

#include "core/names.hpp"

namespace velmora::collab {

inline constexpr const char* package = "velmora";

// The sibling modules; each deliverable binds them under these names.
inline const Name globals_velmora{"globals_velmora"};
inline const Name modules_velmora{"modules_velmora"};
inline const Name utils_velmora{"utils_velmora"};

// The configuration object and its getters, asked afresh at every use.
inline const Name pc{"pc"};
inline const Name get_extra_verbose{"get_extra_verbose"};
inline const Name get_module_names_to_not_save{"get_module_names_to_not_save"};
inline const Name get_modules_to_track{"get_modules_to_track"};
inline const Name get_nuv_forward_function{"get_nuv_forward_function"};

// Training-time classes and the attributes the conversion reads.
inline const Name NUVNeuronModule{"NUVNeuronModule"};
inline const Name NUVTrackedModule{"NUVTrackedModule"};
inline const Name main_module{"main_module"};
inline const Name processor{"processor"};
inline const Name dendrite_module{"dendrite_module"};
inline const Name layers{"layers"};
inline const Name processors{"processors"};
inline const Name dendrite_values{"dendrite_values"};
inline const Name this_output_dimensions{"this_output_dimensions"};
inline const Name this_node_index{"this_node_index"};
inline const Name dendrites_to_dendrites{"dendrites_to_dendrites"};
inline const Name dendrites_to_top{"dendrites_to_top"};
using names::num_cycles;
inline const Name wrapped{"wrapped"};

// Processor hooks: the training ones are copied onto `pre` and `post`.
inline const Name pre{"pre"};
inline const Name post{"post"};
inline const Name pre_d{"pre_d"};
inline const Name post_d{"post_d"};
inline const Name post_n1{"post_n1"};
inline const Name post_n2{"post_n2"};

// globals_velmora.pc, read afresh.
Ref configuration(const Namespace& ns);
// globals_velmora.pc.<getter>()
Ref ask(const Namespace& ns, PyObject* getter);
// pc.<getter>() computed as its body computes it, when pc's getter is `stock_getter` with its
// code `stock_code` (the package's own, whose body is `return self.<attribute>`) and that read is a plain entry of
// pc's instance dict: no code of anyone else's would run, and no frame but the getter's own is
// left out. Null, with no error set, when any of that does not hold (or `stock_getter` is null:
// the package's getter is not that).
Ref stock_answer(const Namespace& ns, PyObject* getter, PyObject* stock_getter, PyObject* stock_code,
                 PyObject* attribute);

}  // namespace velmora::collab

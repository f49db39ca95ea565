// The bodies of the wrapper's two workers, process_and_forward (one dendrite module) and
// process_and_pre (the main module).
#pragma once

#include "core/function.hpp"

namespace velmora::clean {

// process_and_forward(self, c, dendrite_outs, *inputs, **kwargs)
Ref process_and_forward_body(const Frame& f);
// process_and_pre(self, dendrite_outs, *inputs, **kwargs)
Ref process_and_pre_body(const Frame& f);

}  // namespace velmora::clean

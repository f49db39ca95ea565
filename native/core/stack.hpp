// How much of this thread's C stack is left: the walks recurse natively, and on a small
// thread stack (or a raised recursion limit) the interpreter's depth limit alone comes too late.
#pragma once

namespace velmora {

// True when this thread's stack is nearly used up; false when its bounds cannot be known.
bool stack_nearly_exhausted() noexcept;

}  // namespace velmora

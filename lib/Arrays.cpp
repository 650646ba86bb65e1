// Out-of-line parts of BoundedArray: its error raisers.
#include "Arrays.h"

namespace arrays_detail {
void raise_resize() { G_THROW(ERR_MSG("arrays.resize")); }
void raise_ill_sub() { G_THROW(ERR_MSG("arrays.ill_sub")); }
}  // namespace arrays_detail

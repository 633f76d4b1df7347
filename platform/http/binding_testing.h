// Test hooks of the binding: how much work the value maps of the calling
// thread have done, so a test can hold parsing linear by counting, not timing.
#pragma once

#include <cstddef>

namespace qelvar::http {

// Name comparisons made by the ValueMaps of the calling thread so far.
size_t ValueMapKeyComparisons();

}  // namespace qelvar::http

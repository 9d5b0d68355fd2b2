// Scratch on Windows: the heap. Large pages would need a privilege hosts do
// not hold.
#include "scratch.h"

namespace plotbridge {

void *allocate_scratch(std::size_t size)
{
    return std::malloc(size != 0 ? size : 1);
}

} // namespace plotbridge

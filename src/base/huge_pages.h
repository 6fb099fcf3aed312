// A hint for large buffers that are written once from end to end (an
// exported state of hundreds of megabytes): backing them by huge pages where
// the system offers them on request spares one page fault per 4 KB.
#pragma once

#include <cstddef>

namespace corvane {

// Asks the system to back the whole pages inside [p, p + n) by huge pages;
// does nothing for a buffer below a few megabytes or where the system has no
// such request. Never fails and changes no byte.
void advise_huge_pages(void* p, size_t n);

}  // namespace corvane

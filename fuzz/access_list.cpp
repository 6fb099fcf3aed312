// A POSIX access list in the system's binary form, as a folder's default
// list is read from the disk (another user may have set it): any bytes
// parse or are refused without a fault; what parses composes back to the
// same bytes; the list a file gets at creation, for any mode, parses again
// and narrows the mode only.
#include "base/file_attributes.h"
#include "fuzz_support.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes = fuzz::as_text(data, size);
    std::optional<access_list::Entries> entries = access_list::parse(bytes);
    if (!entries) return 0;
    for (unsigned mode : {0666u, 0600u, 0644u, 0777u, 0u, 02750u}) {
        access_list::Created made = access_list::at_creation(*entries, mode);
        FUZZ_CHECK((made.mode & ~mode) == 0 && (made.mode & ~0777u) == (mode & ~0777u), bytes);
        if (made.list) {
            FUZZ_CHECK(made.list->size() == entries->size(), bytes);
            FUZZ_CHECK(access_list::parse(access_list::compose(*made.list)) == made.list, bytes);
        }
    }
    FUZZ_CHECK(access_list::compose(*entries) == bytes, bytes);
    return 0;
}

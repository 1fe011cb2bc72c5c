// Identifier parsing: any text either gives the nil identifier or one whose own text parses
// back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qx/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tavrin::qx::Uuid;
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)Uuid::isHexString(text);
    const Uuid parsed(text);
    if (!parsed.isNil() && !(Uuid(parsed.toString()) == parsed)) {
        std::abort();
    }
    return 0;
}

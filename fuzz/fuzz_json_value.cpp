// JSON loading into the value tree: any file content either loads or is refused, and what
// loads converts back to JSON.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "qx/kvalue.h"
#include "qx/util.h"

namespace {

// One file per process, removed at exit.
struct ScratchFile {
    std::string path =
        (std::filesystem::temp_directory_path() / ("qx-fuzz-json-" + std::to_string(getpid())))
            .string();
    ~ScratchFile() { std::filesystem::remove(path); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchFile scratch;
    {
        std::ofstream out(scratch.path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    if (auto loaded = tavrin::qx::api::util::loadJsonFromDisk(scratch.path)) {
        (void)(*loaded)->toJson().dump();
    }
    return 0;
}

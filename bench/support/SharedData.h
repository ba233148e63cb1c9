#pragma once

// The shared test data the benchmarks read: its folder (QUILLORA_SHARED_DIR in the environment,
// else the build's), and a file of it read whole. A file that cannot be read stops the program
// with its name, rather than letting a benchmark time an empty input.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace bench {

inline std::filesystem::path sharedFolder() {
    const char* env = std::getenv("QUILLORA_SHARED_DIR");
    return env != nullptr ? std::filesystem::path(env) : std::filesystem::path(QUILLORA_SHARED_DIR);
}

inline std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (!(in && bytes << in.rdbuf())) {
        throw std::runtime_error(path.string() + " cannot be read");
    }
    return bytes.str();
}

}  // namespace bench

/*
 * When the named environment variable holds a file path, writes the step's name into that file and
 * blocks until the file is deleted, letting a test halt the program at a known step.
 */
#include "vevidocore/TestPauses.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

namespace vevidocore {

void pauseForTests(const char* variable, std::string_view step) {
    const char* file = std::getenv(variable);
    if (file == nullptr || *file == '\0') {
        return;
    }
    std::ofstream(file, std::ios::trunc) << step;
    std::error_code ec;
    // Polls every 2 ms; an error while checking counts as absent and ends the wait.
    while (std::filesystem::exists(file, ec)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace vevidocore

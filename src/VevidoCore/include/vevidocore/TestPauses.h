#pragma once

// For the tests of races only: with the environment variable `variable` naming a file, the
// program writes the name of the step it is at into that file and waits until the file is gone.
// Without the variable nothing happens.

#include <string_view>

namespace vevidocore {

void pauseForTests(const char* variable, std::string_view step);

}  // namespace vevidocore

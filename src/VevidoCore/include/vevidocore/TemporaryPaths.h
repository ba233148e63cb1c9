#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace vevidocore {

// The files and folders a program makes on its way to a result and removes once the result is in
// place: a written file's temporary twin, a conversion's folder under construction. A program that
// a signal ends removes them in its stead (removeAll), so an interrupted run leaves none behind.
class TemporaryPaths {
public:
    // Keeps one path registered for as long as it lives.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

    private:
        friend class TemporaryPaths;
        explicit Registration(std::uint64_t id) : id_(id) {}
        std::uint64_t id_ = 0;
    };

    // Registers the path `make` returns (it may make the file there, or leave the path to be made
    // later): no removeAll can run between the two, so nothing made here goes unregistered.
    // Throws what `make` throws, and std::runtime_error once removeAll has run.
    static Registration create(const std::function<std::filesystem::path()>& make);

    // Runs `step`, which moves a registered path into its final place, with removeAll held off,
    // then drops the registration: a signal never removes a path that is on its way into place,
    // or already there. Throws what `step` throws (the registration then stays), and
    // std::runtime_error once removeAll has run.
    static void settle(Registration& registration, const std::function<void()>& step);

    // Removes every registered path (a folder with all it holds) and refuses new ones: for a
    // program on its way out.
    static void removeAll() noexcept;
};

}  // namespace vevidocore

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vevidocore/OwnedFiles.h"
#include "vevidocore/UniqueFd.h"

namespace vevidocore {

// The files and folders a program makes on its way to a result and removes once the result is in
// place: a written file's temporary twin, a conversion's folder under construction. A program that
// a signal ends removes them in its stead (removeAll), so an interrupted run leaves none behind.
//
// What is registered is the file or folder itself, held open from the moment it is registered:
// removeAll removes it only while its name still stands for it, through the folder that holds
// it, and never anything that took its name since.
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

    // A temporary just made: the folder that holds it, its name there, and the file (`file`) or
    // folder (`folder`) itself, opened.
    struct Made {
        Folder parent;
        std::string name;
        std::optional<Folder> folder;
        UniqueFd file;
    };

    // Registers what `make` made at the path it returns (nothing, when nothing is there): no
    // removeAll can run between the two, so nothing made here goes unregistered. Throws what
    // `make` throws, and std::runtime_error once removeAll has run.
    static Registration create(const std::function<std::filesystem::path()>& make);
    // The same for a temporary that `make` hands over already opened.
    static Registration createOpened(const std::function<Made()>& make);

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

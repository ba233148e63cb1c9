#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace templates {

// Finds a needle in texts by Crochemore and Perrin's two-way search: at most about twice the
// text's length in byte comparisons, plus a pass over the needle when it is made, whatever the
// two hold. Templates search texts of tens of megabytes for needles of megabytes, and a search
// that compares the needle afresh at each position (as std::string_view::find may) costs their
// product when the needle nearly matches everywhere.
//
// Every search counts the bytes it compares against the rendering running on the thread (see
// RenderBudget) as it goes, and fails with the work limit's error where the limit runs out.
//
// The needle is held as a view: it must outlive the search.
class TextSearch {
public:
    static constexpr std::size_t npos = std::string_view::npos;

    explicit TextSearch(std::string_view needle);

    // The offset of the first occurrence that starts at or after `from`, or npos. The empty
    // needle occurs at `from` itself (when that is within the text).
    std::size_t find(std::string_view text, std::size_t from = 0) const {
        return scan(text, from, nullptr, nullptr);
    }

    // The first occurrence at or after `from` that `accept` takes: each occurrence, overlapping
    // ones included, is offered in order until accept(offset) returns true. Offering them all
    // costs no more than one find().
    template <class Accept>
    std::size_t findAccepted(std::string_view text, std::size_t from, Accept&& accept) const {
        using Function = std::remove_reference_t<Accept>;
        return scan(
            text, from,
            [](void* function, std::size_t at) { return (*static_cast<Function*>(function))(at); },
            const_cast<void*>(static_cast<const void*>(&accept)));
    }

private:
    using AcceptFunction = bool (*)(void*, std::size_t);
    std::size_t scan(std::string_view text, std::size_t from, AcceptFunction accept,
                     void* function) const;

    std::string_view needle_;
    // The critical factorisation: the needle is compared from `split_` to its end first, then
    // from `split_` back to its start.
    std::size_t split_ = 0;
    // How far the needle moves after its right part matched: its period when it is periodic (and
    // the bytes compared then are remembered), else more than either part's length.
    std::size_t shift_ = 1;
    bool periodic_ = false;
};

}  // namespace templates

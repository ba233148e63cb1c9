#pragma once

#include <cstddef>
#include <cstdint>

namespace templates {

// What one rendering may consume. Chat templates come from downloaded files, so a template must
// not be able to hang the program or exhaust its memory; each bound, when crossed, ends the
// rendering with a runtime error that names it. The defaults sit far above what real chat
// templates need.
struct RenderLimits {
    // Any text the rendering builds: the output, captured blocks and macro results, and the
    // results of concatenation and repetition. Counted in bytes of UTF-8.
    std::size_t maximumTextLength = std::size_t{64} << 20;
    // Any array the rendering builds by joining or generating elements (array "+", range()).
    std::size_t maximumArrayLength = std::size_t{1} << 22;
    // Macro and caller calls in progress at once.
    std::size_t maximumCallDepth = 100;
    // Bytes of stack that calls in progress may take, counted from the outermost call. Each call
    // may nest blocks and expressions as deep as the parser allows, so the call depth alone does
    // not bound the stack.
    std::size_t maximumStackUse = std::size_t{1} << 20;
    // Loop iterations plus macro and caller calls over the whole rendering; 0 means no bound.
    // A hostile template of empty nested loops reaches it within about a second.
    std::uint64_t maximumSteps = 10'000'000;
    // Bytes held at once by the texts, arrays, objects and functions the rendering built, and by
    // the texts it is writing (see RenderBudget). Four times the text limit: real chat templates
    // hold little more than their output.
    std::size_t maximumMemory = std::size_t{256} << 20;
    // Bytes the rendering built, plus those its operations read of large values, over the whole
    // rendering; 0 means no bound (see RenderBudget). Sixteen times the text limit: copying at
    // memory speed, a rendering reaches it within about a second.
    std::uint64_t maximumWork = std::uint64_t{1} << 30;

    friend bool operator==(const RenderLimits&, const RenderLimits&) = default;
};

}  // namespace templates

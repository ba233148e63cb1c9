#pragma once

// The JSON library's reader, document and writer types as this program uses them: on a stack of
// this header's own allocator type. The library's stack asks whether a push fits by adding to its
// top pointer, which is null until the first push, and that addition is undefined; the stack of
// this allocator asks by a difference instead. The libraries from this one up read and write
// JSON with these.

#include <rapidjson/internal/stack.h>

#include <cstddef>

namespace vevidocore::json {

// The library's allocator under a name of its own, so that the stack below is this header's.
class StackAllocator : public rapidjson::CrtAllocator {};

}  // namespace vevidocore::json

namespace rapidjson::internal {

// Declared before anything instantiates the stack: whoever names StackAllocator sees it.
template <>
template <typename T>
RAPIDJSON_FORCEINLINE void Stack<vevidocore::json::StackAllocator>::Reserve(size_t count) {
    if (RAPIDJSON_UNLIKELY(static_cast<std::ptrdiff_t>(sizeof(T) * count) >
                           stackEnd_ - stackTop_)) {
        Expand<T>(count);
    }
}

}  // namespace rapidjson::internal

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace vevidocore::json {

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, StackAllocator>;
using Document =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, StackAllocator>;
using StringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, StackAllocator>;
template <class Output = StringBuffer>
using Writer = rapidjson::Writer<Output, rapidjson::UTF8<>, rapidjson::UTF8<>, StackAllocator>;
template <class Output = StringBuffer>
using PrettyWriter =
    rapidjson::PrettyWriter<Output, rapidjson::UTF8<>, rapidjson::UTF8<>, StackAllocator>;

}  // namespace vevidocore::json

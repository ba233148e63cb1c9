#include "CompileBudget.h"

#include <fmt/format.h>

#include <bit>

#include "templates/Node.h"
#include "templates/TemplateError.h"

namespace templates {

namespace {

// A shared box holds the reference counts beside the object: a table pointer and two counts.
constexpr std::size_t sharedBoxOverhead = 2 * sizeof(void*);

// An expression's box: its case and flags, its depth and the payload.
constexpr std::size_t expressionBox =
    CompileBudget::block(sharedBoxOverhead + 2 * sizeof(std::size_t) + sizeof(Expression::Payload));
// A node's box: its case, padded to the payload's alignment, and the payload.
constexpr std::size_t nodeBox =
    CompileBudget::block(sharedBoxOverhead + alignof(Node::Payload) + sizeof(Node::Payload));

std::size_t keywordBytes(const KeywordArguments& keywords) {
    // The entries were counted as the parser added them (CompileBudget::takeKeywordEntry); the
    // bucket array stays.
    return keywords.bucket_count() > 1
               ? CompileBudget::block(keywords.bucket_count() * sizeof(void*))
               : 0;
}

// A list the tree shares: the shared box around the vector, and the vector's storage.
constexpr std::size_t sharedList(std::size_t storageBytes) {
    return CompileBudget::block(sharedBoxOverhead + sizeof(std::vector<char>)) +
           CompileBudget::block(storageBytes);
}

std::string describeBytes(std::size_t bytes) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    return bytes >= mebibyte ? fmt::format("{} MiB", bytes / mebibyte)
                             : fmt::format("{} bytes", bytes);
}

}  // namespace

void CompileBudget::takeKeywordEntry() {
    // A node of the hash table: the link to the next, the entry, the entry's hash.
    take(block(sizeof(void*) + sizeof(KeywordArguments::value_type) + sizeof(std::size_t)));
}

void CompileBudget::takeMade(const Expression& expression) {
    std::size_t bytes = expressionBox;
    if (const auto* call = expression.getIf<Expression::Call>()) {
        bytes += keywordBytes(call->kwargs);
    } else if (const auto* filter = expression.getIf<Expression::Filter>()) {
        bytes += keywordBytes(filter->kwargs);
    }
    take(bytes);
}

void CompileBudget::takeMade(const Node&) {
    take(nodeBox);
}

void CompileBudget::takeLoopVariables(std::size_t count) {
    // Listed one by one: the storage may have twice the room, and its last growth held both.
    take(sharedList(2 * count * sizeof(std::uint64_t)) + block(count * sizeof(std::uint64_t)));
}

void CompileBudget::takeMacroLayout(const std::string& name,
                                    const std::vector<std::string>& parameters,
                                    std::size_t defaults) {
    using Layout = Statement::Macro::CallLayout;
    // Room for a name per default and per parameter, and a slot per parameter; the table that
    // finds repeated names has a position for each of at least twice as many slots as names.
    const std::size_t names = parameters.size() + defaults;
    std::size_t bytes = block(sharedBoxOverhead + sizeof(Layout)) + textBlock(name.size()) +
                        block(names * sizeof(std::string)) + block(names * sizeof(std::uint64_t)) +
                        block(parameters.size() * sizeof(std::uint32_t)) +
                        block(std::bit_ceil(2 * names + 1) * sizeof(std::uint32_t));
    for (const std::string& parameter : parameters) {
        bytes += textBlock(parameter.size());
    }
    take(bytes);
}

void CompileBudget::fail() {
    exhausted_ = true;
    throw TemplateError::parser(
        fmt::format("Compiling the template would take more than the limit of {} of memory.",
                    describeBytes(limit_)));
}

}  // namespace templates

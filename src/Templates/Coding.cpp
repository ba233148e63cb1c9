/*
 * Encodes and decodes JSON on top of rapidjson, and reports failures together with a
 * dotted/indexed coding path such as `items[2].id`. `Writer` keeps a stack of open objects and
 * arrays, recording the last key and the element count, so that an encoding error can name the
 * value that failed. `Document` parses text iteratively under a nesting limit, and `root` hands
 * out `Reader`s that point into the parsed tree. Each child `Reader` carries its path and depth
 * one level deeper. A `Document` must therefore outlive every `Reader` taken from it.
 */
#include "templates/Coding.h"

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "orderedcollections/KeyedHash.h"

namespace templates::coding {

namespace {

// An empty path means the top-level value, which reads better in messages as "<root>".
std::string describePath(const std::string& path) {
    return path.empty() ? "<root>" : path;
}

}  // namespace

// For example, `what()` gives "Number does not fit in Int64. (at items[2].id)" and, for a
// top-level failure, "... (at <root>)".
DecodingError::DecodingError(Kind kind, std::string codingPath, std::string debugDescription,
                             std::string typeName)
    : kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)),
      typeName_(std::move(typeName)),
      what_(debugDescription_ + " (at " + describePath(codingPath_) + ")") {}

EncodingError::EncodingError(std::string codingPath, std::string debugDescription)
    : codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)),
      what_(debugDescription_ + " (at " + describePath(codingPath_) + ")") {}

// ---- Writer ----

struct Writer::Impl {
    // One open container. For an array, `count` is the number of values started in it so far; for
    // an object, `key` is the last key written, which names the value that follows it.
    struct Frame {
        bool array;
        std::size_t count = 0;
        std::string key;
    };
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer{buffer};
    std::vector<Frame> frames;
};

Writer::Writer() : impl_(std::make_unique<Impl>()) {}
Writer::~Writer() = default;

// Counts a value into its enclosing array so that `codingPath` can give its index; values inside
// objects need no count because the key names them.
void Writer::beforeValue() {
    if (!impl_->frames.empty() && impl_->frames.back().array) {
        ++impl_->frames.back().count;
    }
}

void Writer::startObject() {
    beforeValue();
    impl_->writer.StartObject();
    impl_->frames.push_back({false});
}
// Starts and ends must be balanced. The frame popped here is the one pushed by the matching start
// call, and an end call with no open frame pops an empty stack.
void Writer::endObject() {
    impl_->writer.EndObject();
    impl_->frames.pop_back();
}
// Precondition: an object must be open, because the key is stored in the innermost frame for the
// coding path.
void Writer::key(std::string_view name) {
    impl_->frames.back().key = std::string(name);
    impl_->writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()), true);
}
void Writer::startArray() {
    beforeValue();
    impl_->writer.StartArray();
    impl_->frames.push_back({true});
}
void Writer::endArray() {
    impl_->writer.EndArray();
    impl_->frames.pop_back();
}

void Writer::string(std::string_view text) {
    beforeValue();
    impl_->writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()), true);
}
void Writer::integer(std::int64_t value) {
    beforeValue();
    impl_->writer.Int64(value);
}
void Writer::number(double value) {
    if (!std::isfinite(value)) {
        beforeValue();
        // `beforeValue` runs before the path is taken so that an array counts the failing value
        // and the path names its index. For example, a NaN written as the third element of
        // `values` is reported at `values[2]`.
        std::string path = codingPath();
        throw EncodingError(std::move(path), "Unable to encode Double." +
                                                 std::string(std::isnan(value) ? "nan" : "inf") +
                                                 " directly in JSON.");
    }
    beforeValue();
    impl_->writer.Double(value);
}
void Writer::boolean(bool value) {
    beforeValue();
    impl_->writer.Bool(value);
}
void Writer::null() {
    beforeValue();
    impl_->writer.Null();
}

std::string Writer::codingPath() const {
    std::string path;
    for (const Impl::Frame& frame : impl_->frames) {
        if (frame.array) {
            // Index `count - 1` is the value being written. An array with nothing written yet
            // reports `[0]`, and object frames without a key add nothing to the path.
            path += "[" + std::to_string(frame.count == 0 ? 0 : frame.count - 1) + "]";
        } else if (!frame.key.empty()) {
            if (!path.empty()) {
                path += '.';
            }
            path += frame.key;
        }
    }
    return path;
}

// Returns whatever has been written so far, so it is complete JSON only after every container has
// been closed.
std::string Writer::text() const {
    return std::string(impl_->buffer.GetString(), impl_->buffer.GetSize());
}

// ---- Reader ----

namespace {

// `Reader` holds an untyped pointer so that the header need not include rapidjson; every pointer
// it holds comes from the parsed `Document`.
const rapidjson::Value& json(const void* value) {
    return *static_cast<const rapidjson::Value*>(value);
}

}  // namespace

// The root starts at depth 0 and each member or element adds 1, so going past `maximumDepth` stops
// the decoding wherever it happens.
Reader::Reader(const void* value, std::string path, int depth)
    : value_(value), path_(std::move(path)), depth_(depth) {
    if (depth_ > maximumDepth) {
        throw DecodingError(
            DecodingError::Kind::dataCorrupted, path_,
            "The document is nested more than " + std::to_string(maximumDepth) + " levels deep.");
    }
}

// Always throws: null is reported as `valueNotFound` and any other kind of value as
// `typeMismatch`. This is why the callers that end with it need no return after the call.
void Reader::mismatch(std::string_view typeName) const {
    if (isNull()) {
        throw DecodingError(DecodingError::Kind::valueNotFound, path_,
                            "Expected " + std::string(typeName) + " value but found null instead.",
                            std::string(typeName));
    }
    throw DecodingError(
        DecodingError::Kind::typeMismatch, path_,
        "Expected to decode " + std::string(typeName) + " but found another kind of value instead.",
        std::string(typeName));
}

bool Reader::isNull() const {
    return json(value_).IsNull();
}
bool Reader::isObject() const {
    return json(value_).IsObject();
}
bool Reader::isArray() const {
    return json(value_).IsArray();
}

std::string Reader::string() const {
    const auto& v = json(value_);
    if (!v.IsString()) {
        mismatch("String");
    }
    return std::string(v.GetString(), v.GetStringLength());
}

std::int64_t Reader::integer() const {
    const auto& v = json(value_);
    // Integers that rapidjson stored as 64-bit signed are returned as they are. Whole-valued
    // doubles in range are also accepted, so 3.0 reads as 3, while 1.5 and 1e19 fall through.
    if (v.IsInt64()) {
        return v.GetInt64();
    }
    if (v.IsDouble()) {
        const double d = v.GetDouble();
        // 2^63 itself does not fit, hence the strict upper bound.
        if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(d);
        }
    }
    // A number that no branch accepts is reported as out of range rather than as a type mismatch.
    // An example is 9223372036854775808, which rapidjson stores as unsigned 64-bit.
    if (v.IsNumber()) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, path_,
                            "Number does not fit in Int64.");
    }
    mismatch("Int64");
}

double Reader::number() const {
    const auto& v = json(value_);
    // Integers pass too: `GetDouble` converts any stored number kind.
    if (!v.IsNumber()) {
        mismatch("Double");
    }
    return v.GetDouble();
}

bool Reader::boolean() const {
    const auto& v = json(value_);
    if (!v.IsBool()) {
        mismatch("Bool");
    }
    return v.GetBool();
}

void Reader::expectObject(std::string_view typeName) const {
    if (!isObject()) {
        mismatch(typeName);
    }
}

// Lists each name once, in the order it first appears, so `{"a":1,"b":2,"a":3}` gives a, b. The
// views in `seen` point into the document's own strings.
std::vector<std::string> Reader::memberNames() const {
    expectObject("Dictionary");
    std::vector<std::string> names;
    std::unordered_set<std::string_view, ordered::KeyedTextHash> seen;
    for (const auto& m : json(value_).GetObject()) {
        if (seen.emplace(m.name.GetString(), m.name.GetStringLength()).second) {
            names.emplace_back(m.name.GetString(), m.name.GetStringLength());
        }
    }
    return names;
}

namespace {

// The value of `name` in `object`: a name given more than once means its last value, as every
// JSON reader of the program takes it.
const rapidjson::Value* lastMember(const rapidjson::Value& object, std::string_view name) {
    // Scanning from the end stops at the first match, which is the name's last occurrence;
    // `{"a":1,"a":2}` yields 2.
    for (auto it = object.MemberEnd(); it != object.MemberBegin();) {
        --it;
        if (std::string_view(it->name.GetString(), it->name.GetStringLength()) == name) {
            return &it->value;
        }
    }
    return nullptr;
}

// Members below the root are joined with dots, so "x" under "a.b" becomes "a.b.x", and a member of
// the root gets no leading dot.
std::string childPath(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : path + "." + std::string(name);
}

}  // namespace

// A missing key is reported at the parent's path, because the child has no value to point to.
Reader Reader::member(std::string_view name) const {
    expectObject("Dictionary");
    const rapidjson::Value* found = lastMember(json(value_), name);
    if (found == nullptr) {
        throw DecodingError(DecodingError::Kind::keyNotFound, path_,
                            "No value associated with key \"" + std::string(name) + "\".");
    }
    return Reader(found, childPath(path_, name), depth_ + 1);
}

std::optional<Reader> Reader::optionalMember(std::string_view name) const {
    expectObject("Dictionary");
    const rapidjson::Value* found = lastMember(json(value_), name);
    // A null value is treated like a missing key, but a value that is not an object still throws
    // through `expectObject`.
    if (found == nullptr || found->IsNull()) {
        return std::nullopt;
    }
    return Reader(found, childPath(path_, name), depth_ + 1);
}

std::vector<Reader> Reader::elements(std::string_view typeName) const {
    if (!isArray()) {
        mismatch(typeName);
    }
    std::vector<Reader> items;
    const auto array = json(value_).GetArray();
    items.reserve(array.Size());
    for (rapidjson::SizeType i = 0; i < array.Size(); ++i) {
        // Each element's path gets its index, so element 3 of `list` is `list[3]`. Building the
        // element readers one level deeper can throw on the depth limit before any element is
        // read.
        items.push_back(Reader(&array[i], path_ + "[" + std::to_string(i) + "]", depth_ + 1));
    }
    return items;
}

// ---- Document ----

struct Document::Impl {
    rapidjson::Document document;
};

namespace {

// Hands the reader's events on to the document, and stops the reading where the nesting passes
// what a reader would refuse anyway: a hostile text of brackets would otherwise cost its parse
// stack and half-built tree many times its size before the first reader saw it.
class NestingLimit {
public:
    explicit NestingLimit(rapidjson::Document& document) : document_(document) {}

    bool Null() { return document_.Null(); }
    bool Bool(bool value) { return document_.Bool(value); }
    bool Int(int value) { return document_.Int(value); }
    bool Uint(unsigned value) { return document_.Uint(value); }
    bool Int64(std::int64_t value) { return document_.Int64(value); }
    bool Uint64(std::uint64_t value) { return document_.Uint64(value); }
    bool Double(double value) { return document_.Double(value); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return document_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return document_.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        return document_.Key(text, length, copy);
    }
    // Returning false stops rapidjson's parse with an error, which `Document` then reports as a
    // nesting failure.
    bool StartObject() { return open() && document_.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        // Each container end lowers the count again, so `depth_` always holds the number of
        // containers currently open.
        --depth_;
        return document_.EndObject(members);
    }
    bool StartArray() { return open() && document_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth_;
        return document_.EndArray(elements);
    }

    bool exceeded() const noexcept { return exceeded_; }

private:
    // A reader takes containers nested one more than its limit, when the innermost is empty.
    bool open() {
        // Parsing stops at the first refusal, so once `exceeded_` is set it stays true for the
        // `Document` to read.
        exceeded_ = ++depth_ > Reader::maximumDepth + 1;
        return !exceeded_;
    }

    rapidjson::Document& document_;
    int depth_ = 0;
    bool exceeded_ = false;
};

}  // namespace

// Any failure throws `dataCorrupted` at the root path, and the message gives the reason and the
// byte offset. Full-precision parsing makes doubles round-trip exactly.
Document::Document(std::string_view text) : impl_(std::make_unique<Impl>()) {
    // Iterative parsing: a hostile document cannot exhaust the stack however deep it nests.
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
    rapidjson::ParseResult result;
    bool tooDeep = false;
    auto parse = [&](rapidjson::Document& document) {
        rapidjson::MemoryStream stream(text.data(), text.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(stream);
        NestingLimit limit(document);
        rapidjson::Reader reader;
        result = reader.Parse<kFlags>(input, limit);
        tooDeep = limit.exceeded();
        return !result.IsError();
    };
    // `Populate` feeds the parse events into the document. When the generator fails, the document
    // does not take on the partial tree.
    impl_->document.Populate(parse);
    // A stop caused by the nesting limit shows up as an ordinary parse error, so `tooDeep` is used
    // to replace rapidjson's generic reason with the depth message.
    if (result.IsError()) {
        const std::string reason =
            tooDeep ? "nesting deeper than " + std::to_string(Reader::maximumDepth) + " levels"
                    : rapidjson::GetParseError_En(result.Code());
        throw DecodingError(DecodingError::Kind::dataCorrupted, "",
                            "The given data was not valid JSON: " + reason + " at offset " +
                                std::to_string(result.Offset()) + ".");
    }
}

Document::~Document() = default;
// A moved-from `Document` has no `Impl`, so `root` may be called only on the document that
// received the move.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// The root reader has an empty path and depth 0, and it points into this document's tree, so it
// stays valid only while the document does.
Reader Document::root() const {
    return Reader(static_cast<const rapidjson::Value*>(&impl_->document), "", 0);
}

}  // namespace templates::coding

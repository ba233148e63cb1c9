/*
 * Reads and writes the JSON description of a compiled model folder. read first checks that the
 * folder exists, then reads the description file whole and parses it. It then validates the
 * content field by field through Reader, and every failure becomes a ModelError whose message
 * names the file. write emits the same keys with rapidjson's pretty writer and passes the text to
 * writeWhole.
 */
#include "ml/ModelBundle.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <fstream>
#include <set>
#include <sstream>

#include "ml/ModelError.h"
#include "vevidocore/FileReading.h"
#include "vevidocore/JSONReading.h"
#include "vevidocore/OwnedFiles.h"

namespace ml {

namespace {

using Json = rapidjson::Value;

// Checks one parsed description and turns each problem into a ModelError of case io with the
// message "PATH: what is wrong".
class Reader {
public:
    explicit Reader(std::filesystem::path file) : file_(std::move(file)) {}

    // Because fail is [[noreturn]], the helpers below can end a branch with fail(...) and need no
    // return value after it.
    [[noreturn]] void fail(const std::string& what) const {
        throw ModelError(ModelError::Case::io, fmt::format("{}: {}", file_.string(), what));
    }

    // `where` only names the object in the message, as in: the description has no "format".
    const Json& member(const Json& object, const char* key, std::string_view where) const {
        const auto it = object.FindMember(key);
        if (it == object.MemberEnd())
            fail(fmt::format("{} has no \"{}\"", where, key));
        return it->value;
    }

    std::string string(const Json& object, const char* key, std::string_view where) const {
        const Json& v = member(object, key, where);
        if (!v.IsString())
            fail(fmt::format("\"{}\" of {} is not a text", key, where));
        // Built with the stored length, so a text that contains a NUL byte is kept whole.
        return {v.GetString(), v.GetStringLength()};
    }

    // The order of checks matters: true is a bool, 3 is an int64, and 3.5 or a number beyond int64
    // such as 1e20 becomes a double. null and objects fall through to fail.
    HyperParameters::Value hyperParameter(const Json& v, std::string_view name) const {
        if (v.IsBool())
            return v.GetBool();
        if (v.IsInt64())
            return v.GetInt64();
        if (v.IsNumber())
            return v.GetDouble();
        if (v.IsString())
            return std::string(v.GetString(), v.GetStringLength());
        if (v.IsArray()) {
            // Only the first element decides the kind. [] and [[1,2],[3]] become rows, [1,2]
            // becomes a flat list, and a mixed [[1],2] fails in integers on the 2, so an empty
            // list always reads as empty rows.
            if (v.Empty() || v[0].IsArray()) {
                HyperParameters::IntegerRows rows;
                for (const Json& row : v.GetArray())
                    rows.push_back(integers(row, name));
                return rows;
            }
            return integers(v, name);
        }
        fail(fmt::format("hyper-parameter \"{}\" has a value of an unsupported kind", name));
    }

    std::vector<std::int64_t> integers(const Json& v, std::string_view name) const {
        if (!v.IsArray())
            fail(fmt::format("\"{}\" is not a list of integers", name));
        std::vector<std::int64_t> out;
        for (const Json& x : v.GetArray()) {
            // Every element must be an int64 in JSON; 2.5 and 1.0 are rejected rather than
            // converted.
            if (!x.IsInt64())
                fail(fmt::format("\"{}\" is not a list of integers", name));
            out.push_back(x.GetInt64());
        }
        return out;
    }

    std::vector<FeatureDescription> features(const Json& doc, const char* key) const {
        const Json& list = member(doc, key, "the description");
        if (!list.IsArray())
            fail(fmt::format("\"{}\" is not a list", key));
        std::vector<FeatureDescription> out;
        // Names only need to be unique within one list: the set is new on each call, so an input
        // and an output may share a name.
        std::set<std::string> names;
        for (const Json& f : list.GetArray()) {
            if (!f.IsObject())
                fail(fmt::format("an entry of \"{}\" is not an object", key));
            FeatureDescription d;
            d.name = string(f, "name", fmt::format("an entry of \"{}\"", key));
            const std::string where = fmt::format("feature \"{}\"", d.name);
            if (!names.insert(d.name).second)
                fail(fmt::format("{} is declared twice", where));
            const std::string type = string(f, "type", where);
            const auto t = featureTypeNamed(type);
            if (!t)
                fail(fmt::format("{} has the unknown type \"{}\"", where, type));
            d.type = *t;
            // "optional" may be absent, which leaves the FeatureDescription default, but when
            // present it must be a boolean.
            if (const auto it = f.FindMember("optional"); it != f.MemberEnd()) {
                if (!it->value.IsBool())
                    fail(fmt::format("\"optional\" of {} is not a boolean", where));
                d.isOptional = it->value.GetBool();
            }
            // Only multi-array features get a constraint; dataType and shape on features of other
            // types are never read.
            if (d.type == FeatureType::multiArray) {
                MultiArrayConstraint c;
                const std::string dataType = string(f, "dataType", where);
                const auto dt = dataTypeNamed(dataType);
                if (!dt)
                    fail(fmt::format("{} has the unknown data type \"{}\"", where, dataType));
                c.dataType = *dt;
                c.shape = integers(member(f, "shape", where), where + " shape");
                if (c.shape.empty())
                    fail(fmt::format("{} has an empty shape", where));
                // Each dimension must be at least 1, so a shape of [1, 0] fails, and the message
                // shows the shape through shapeText.
                for (std::int64_t dim : c.shape) {
                    if (dim < 1) {
                        fail(fmt::format("{} has the shape {}; every dimension must be positive",
                                         where, shapeText(c.shape)));
                    }
                }
                d.multiArrayConstraint = std::move(c);
            }
            out.push_back(std::move(d));
        }
        return out;
    }

private:
    std::filesystem::path file_;
};

// Rethrows the reading library's FileReadingError as a ModelError of case io with the same
// message.
std::string readWholeFile(const std::filesystem::path& file) {
    try {
        return vevidocore::readBoundedFile(file);
    } catch (const vevidocore::FileReadingError& e) {
        throw ModelError(ModelError::Case::io, e.what());
    }
}

template <class Writer>
void writeIntegers(Writer& w, const std::vector<std::int64_t>& values) {
    w.StartArray();
    for (std::int64_t v : values)
        w.Int64(v);
    w.EndArray();
}

// Writes the keys that Reader::features reads: "optional" only when it is true, and dataType and
// shape whenever a constraint is set.
template <class Writer>
void writeFeatures(Writer& w, const char* key, const std::vector<FeatureDescription>& features) {
    w.Key(key);
    w.StartArray();
    for (const FeatureDescription& f : features) {
        w.StartObject();
        w.Key("name");
        w.String(f.name.c_str(), static_cast<rapidjson::SizeType>(f.name.size()));
        w.Key("type");
        const std::string_view type = featureTypeName(f.type);
        w.String(type.data(), static_cast<rapidjson::SizeType>(type.size()));
        if (f.multiArrayConstraint) {
            w.Key("dataType");
            const std::string_view dt = dataTypeName(f.multiArrayConstraint->dataType);
            w.String(dt.data(), static_cast<rapidjson::SizeType>(dt.size()));
            w.Key("shape");
            writeIntegers(w, f.multiArrayConstraint->shape);
        }
        if (f.isOptional) {
            w.Key("optional");
            w.Bool(true);
        }
        w.EndObject();
    }
    w.EndArray();
}

}  // namespace

ModelBundle ModelBundle::read(const std::filesystem::path& folder) {
    std::error_code ec;
    // The error_code overload does not throw, so a missing path, a plain file or an unreadable
    // parent all count as no folder.
    if (!std::filesystem::is_directory(folder, ec)) {
        throw ModelError(ModelError::Case::io,
                         fmt::format("{}: no compiled model folder here", folder.string()));
    }
    const std::filesystem::path file = folder / descriptionFileName;
    const std::string text = readWholeFile(file);
    Reader r(file);

    vevidocore::json::Document doc;
    // NaN and Infinity literals are accepted, invalid UTF-8 is rejected, and the iterative parser
    // keeps deeply nested input off the call stack.
    constexpr unsigned kFlags = rapidjson::kParseNanAndInfFlag |
                                rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseIterativeFlag;
    const vevidocore::json::ParseResult parsed = vevidocore::json::parse<kFlags>(doc, text);
    if (parsed.IsError()) {
        r.fail(fmt::format("malformed JSON at offset {}: {}", parsed.Offset(), parsed.message()));
    }
    if (!doc.IsObject())
        r.fail("the description is not a JSON object");
    // The format name and version are checked before any other field, so a file of another format
    // fails with this one message.
    if (r.string(doc, "format", "the description") != format) {
        r.fail(fmt::format("\"format\" is not \"{}\"", format));
    }
    const Json& version = r.member(doc, "formatVersion", "the description");
    // A version written with a decimal point, such as 1.0, is not IsInt and is refused like any
    // other mismatch.
    if (!version.IsInt() || version.GetInt() != formatVersion) {
        r.fail(fmt::format("only \"formatVersion\" {} can be read", formatVersion));
    }

    ModelBundle bundle;
    // Read through const iterators: rapidjson's mixed const/non-const comparisons are ambiguous
    // in C++20.
    const Json& root = doc;
    // "program" is required and must be a text.
    bundle.program = r.string(doc, "program", "the description");
    // "hyperParameters" and "metadata" are optional, but when present each must be an object;
    // every member of hyperParameters goes through set in document order.
    if (const auto it = root.FindMember("hyperParameters"); it != root.MemberEnd()) {
        if (!it->value.IsObject())
            r.fail("\"hyperParameters\" is not an object");
        for (const auto& m : it->value.GetObject()) {
            const std::string name(m.name.GetString(), m.name.GetStringLength());
            bundle.hyperParameters.set(name, r.hyperParameter(m.value, name));
        }
    }
    // "inputs" and "outputs" are both required lists, and each is checked by Reader::features.
    bundle.description.inputs = r.features(doc, "inputs");
    bundle.description.outputs = r.features(doc, "outputs");
    if (const auto it = root.FindMember("metadata"); it != root.MemberEnd()) {
        if (!it->value.IsObject())
            r.fail("\"metadata\" is not an object");
        for (const auto& m : it->value.GetObject()) {
            // Every metadata value must be a text, so a value such as 1 or true fails.
            if (!m.value.IsString())
                r.fail("\"metadata\" holds a value that is not a text");
            bundle.description.metadata.emplace(
                std::string(m.name.GetString(), m.name.GetStringLength()),
                std::string(m.value.GetString(), m.value.GetStringLength()));
        }
    }
    if (doc.HasMember("weights")) {
        bundle.weights = r.string(doc, "weights", "the description");
        const std::filesystem::path name(*bundle.weights);
        // weights must be a bare name inside the folder: "w.bin" passes, while "", ".", "..",
        // "sub/w.bin" and "/w.bin" fail, the last two because they have a parent path.
        if (bundle.weights->empty() || name.has_parent_path() || name == "." || name == "..") {
            r.fail(fmt::format("\"weights\" must name a file inside the folder, not \"{}\"",
                               *bundle.weights));
        }
    }
    return bundle;
}

// Opens the folder as the caller names it, turning a FolderError into a ModelError of case io, and
// then writes through the opened descriptor.
void ModelBundle::write(const std::filesystem::path& folder) const {
    std::optional<vevidocore::Folder> opened;
    try {
        opened = vevidocore::Folder::open(folder);
    } catch (const vevidocore::FolderError& e) {
        throw ModelError(ModelError::Case::io, e.what());
    }
    write(*opened);
}

void ModelBundle::write(const vevidocore::Folder& folder) const {
    vevidocore::json::StringBuffer buffer;
    vevidocore::json::PrettyWriter<> w(buffer);
    w.SetIndent(' ', 2);
    // Keeps each shape or integer list on one line, while objects are indented by two spaces.
    w.SetFormatOptions(rapidjson::kFormatSingleLineArray);
    w.StartObject();
    w.Key("format");
    w.String(format);
    w.Key("formatVersion");
    w.Int(formatVersion);
    w.Key("program");
    w.String(program.c_str(), static_cast<rapidjson::SizeType>(program.size()));
    // "hyperParameters" and "metadata" are always written, as {} when empty; "weights" is written
    // only when set.
    w.Key("hyperParameters");
    w.StartObject();
    for (const auto& [name, value] : hyperParameters.values()) {
        w.Key(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
        std::visit(
            [&w](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>) {
                    w.Bool(v);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    w.Int64(v);
                } else if constexpr (std::is_same_v<T, double>) {
                    w.Double(v);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
                } else if constexpr (std::is_same_v<T, HyperParameters::IntegerList>) {
                    writeIntegers(w, v);
                } else {
                    w.StartArray();
                    for (const auto& row : v)
                        writeIntegers(w, row);
                    w.EndArray();
                }
            },
            value);
    }
    w.EndObject();
    writeFeatures(w, "inputs", description.inputs);
    writeFeatures(w, "outputs", description.outputs);
    w.Key("metadata");
    w.StartObject();
    for (const auto& [key, value] : description.metadata) {
        w.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
        w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    }
    w.EndObject();
    if (weights) {
        w.Key("weights");
        w.String(weights->c_str(), static_cast<rapidjson::SizeType>(weights->size()));
    }
    w.EndObject();

    // Written beside and renamed into place, so a failure never leaves half a description.
    std::string text(buffer.GetString(), buffer.GetSize());
    // The trailing line feed is whitespace after the JSON root, so reading the file back accepts
    // it.
    text += '\n';
    try {
        // Any FolderError from writeWhole is rethrown as a ModelError of case io carrying the same
        // text.
        vevidocore::writeWhole(folder, descriptionFileName, text);
    } catch (const vevidocore::FolderError& e) {
        throw ModelError(ModelError::Case::io, e.what());
    }
}

}  // namespace ml

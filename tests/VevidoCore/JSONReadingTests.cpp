#include "vevidocore/JSONReading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "HostileJSON.h"
#include "ReadingMemory.h"
#include "TempFolder.h"
#include "ThreadTime.h"
#include "ml/ModelBundle.h"
#include "ml/ModelError.h"
#include "ml/Safetensors.h"
#include "ml/whisper/WhisperHyperParameters.h"
#include "ml/whisper/WhisperKernelError.h"

namespace {

using vevidocore::json::Number;

// Spellings that drove the reader's own full-precision conversion into undefined behaviour, or
// that sit at the edges of the integer and double ranges.
TEST(JSONReading, NumbersConvertExactlyWhateverTheirSpelling) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* text;
        std::optional<Number> value;
    } cases[] = {
        {"0.0000000000000000000000000000e5", 0.0},
        {"-0.0000000000000000000000000000e-5", -0.0},
        {"0.00000000000000000000000000000000000000000000000000001e53", 1.0},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"1e400", inf},
        {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"-18446744073709551615", -18446744073709551615.0},
        {"1.0", 1.0},
        {"-Infinity", -inf},
        {"12abc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<Number> value = vevidocore::json::convertNumber(c.text);
        ASSERT_EQ(value.has_value(), c.value.has_value());
        if (!value) {
            continue;
        }
        ASSERT_EQ(value->index(), c.value->index());
        if (const auto* d = std::get_if<double>(&*value)) {
            EXPECT_EQ(*d, std::get<double>(*c.value));
            EXPECT_EQ(std::signbit(*d), std::signbit(std::get<double>(*c.value)));
        } else {
            EXPECT_EQ(*value, *c.value);
        }
    }
}

TEST(JSONReading, DocumentsHoldTheConvertedNumbers) {
    vevidocore::json::Document document;
    ASSERT_FALSE(vevidocore::json::parse(
                     document, R"({"a":0.0000000000000000000000000000e5,"b":7,"c":-3,"d":1e-400})")
                     .IsError());
    EXPECT_TRUE(document["a"].IsDouble());
    EXPECT_EQ(document["a"].GetDouble(), 0.0);
    EXPECT_TRUE(document["b"].IsUint());
    EXPECT_EQ(document["b"].GetUint(), 7u);
    EXPECT_EQ(document["c"].GetInt(), -3);
    EXPECT_EQ(document["d"].GetDouble(), 0.0);

    const rapidjson::ParseResult broken = vevidocore::json::parse(document, R"({"a":1,})");
    EXPECT_TRUE(broken.IsError());
    EXPECT_TRUE(document.IsNull());
}

// A name given twice in an object keeps its first place and its last value, at any depth, as the
// hub client's reader takes it: a model file means the same to every part of the program.
TEST(JSONReading, RepeatedNamesKeepTheirLastValue) {
    const struct {
        const char* text;
        const char* read;
    } cases[] = {
        {R"({"a":1,"b":0,"a":2})", R"({"a":2,"b":0})"},
        {R"({"a":1,"a":2,"a":3,"b":[{"c":1,"c":{"d":1,"d":2}}]})",
         R"({"a":3,"b":[{"c":{"d":2}}]})"},
        {R"([{"x":{"y":1},"x":[1,{"z":1,"z":null}]}])", R"([{"x":[1,{"z":null}]}])"},
        {R"({"a":1,"b":2})", R"({"a":1,"b":2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        vevidocore::json::Document document;
        ASSERT_FALSE(vevidocore::json::parse(document, c.text).IsError());
        vevidocore::json::StringBuffer buffer;
        vevidocore::json::Writer<> writer(buffer);
        document.Accept(writer);
        EXPECT_EQ(std::string(buffer.GetString(), buffer.GetSize()), c.read);
    }
    // The converter's reading of a checkpoint's configuration.
    const auto parameters = ml::whisper::WhisperHyperParameters::fromJson(
        R"({"d_model":8,"encoder_layers":4,"encoder_attention_heads":8,"decoder_layers":4,)"
        R"("decoder_attention_heads":8,"num_mel_bins":80,"vocab_size":51864,)"
        R"("max_source_positions":1500,"max_target_positions":448,"d_model":512})");
    EXPECT_EQ(parameters.dModel, 512u);
}

// Writes down the events of a reading, numbers and literals alike as "v", a text as its length.
class EventLog {
public:
    const std::string& events() const { return events_; }

    bool Null() { return note("v"); }
    bool Bool(bool) { return Null(); }
    bool Int(int) { return Null(); }
    bool Uint(unsigned) { return Null(); }
    bool Int64(std::int64_t) { return Null(); }
    bool Uint64(std::uint64_t) { return Null(); }
    bool Double(double) { return Null(); }
    bool String(const char*, rapidjson::SizeType length, bool) {
        return note("s" + std::to_string(length));
    }
    bool Key(const char*, rapidjson::SizeType length, bool) {
        return note("k" + std::to_string(length));
    }
    bool StartObject() { return note("{"); }
    bool EndObject(rapidjson::SizeType) { return note("}"); }
    bool StartArray() { return note("["); }
    bool EndArray(rapidjson::SizeType) { return note("]"); }

private:
    bool note(const std::string& event) {
        events_ += event + " ";
        return true;
    }

    std::string events_;
};

// A skim gives the reader's events but for the values of numbers and literals, each text with
// its decoded length, for every shared JSON file and for texts written with escapes of every
// kind; and it stops where brackets or quotes do not close.
TEST(JSONReading, ASkimGivesTheReadersEvents) {
    constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag |
                               rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag;
    const auto expectSameEvents = [](std::string_view text) {
        EventLog read;
        ASSERT_FALSE(vevidocore::json::parse<flags>(text, read).IsError());
        EventLog skimmed;
        std::size_t stoppedAt = 0;
        EXPECT_TRUE(vevidocore::json::skim(text, skimmed, &stoppedAt));
        EXPECT_EQ(stoppedAt, text.size());
        EXPECT_EQ(skimmed.events(), read.events());
    };
    const char* const texts[] = {
        R"({"a": [1, -2.5e3, true, false, null, NaN, -Infinity], "b": {}, "": []})",
        R"(["\"", "\\", "\\\"", "a\/b\b\f\n\r\t", "\u0041\u00e9\u20ac\ud83d\ude00"])",
        R"({"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9": )"
        R"("\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\"})",
        "\"\u00e9t\u00e9\"",
        " \n\t\r[ [ ] , { } ]\n",
        "0",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        expectSameEvents(text);
    }
    const char* env = std::getenv("QUILLORA_SHARED_DIR");
    const std::filesystem::path shared = env != nullptr ? env : QUILLORA_SHARED_DIR;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(shared / "data")) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") {
            SCOPED_TRACE(entry.path().string());
            std::ifstream in(entry.path(), std::ios::binary);
            expectSameEvents(std::string(std::istreambuf_iterator<char>(in), {}));
            ++files;
        }
    }
    EXPECT_GT(files, 0u);

    const struct {
        const char* text;
        std::size_t stoppedAt;
    } stops[] = {
        {"[1, 2", 5}, {"[1, 2}", 5}, {"{]", 1}, {"]", 0}, {R"(["a", "b)", 6}, {R"(["a\"])", 1},
    };
    for (const auto& c : stops) {
        SCOPED_TRACE(c.text);
        EventLog skimmed;
        std::size_t stoppedAt = 0;
        EXPECT_FALSE(vevidocore::json::skim(c.text, skimmed, &stoppedAt));
        EXPECT_EQ(stoppedAt, c.stoppedAt);
    }
    EventLog skimmed;
    EXPECT_FALSE(
        vevidocore::json::skim(std::string(vevidocore::json::maximumDepth + 1, '['), skimmed));
}

// Each reader of a file that comes with a model, fed the numbers above: a value or the reader's
// own error, never the JSON library's undefined behaviour (the sanitizer build checks).
TEST(JSONReading, ModelFilesWithHostileNumbersReadOrFailCleanly) {
    const std::string hostile = "0.0000000000000000000000000000e5";
    vevidocore::testing::TempFolder temp;

    std::ofstream(temp.path() / "model.json")
        << R"({"format":"quillora-model","version":)" + hostile + "}";
    EXPECT_THROW(ml::ModelBundle::read(temp.path()), ml::ModelError);

    const std::string header = R"({"__metadata__":{"format":"pt"},"w":{"dtype":"F32","shape":[)" +
                               hostile + R"(],"data_offsets":[0,)" + hostile + "]}}";
    std::string file(8, '\0');
    for (int i = 0; i < 8; ++i) {
        file[static_cast<std::size_t>(i)] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
    }
    std::ofstream(temp.path() / "w.safetensors", std::ios::binary) << file + header;
    EXPECT_THROW(ml::SafetensorsFile(temp.path() / "w.safetensors"), ml::SafetensorsError);

    const auto parameters = ml::whisper::WhisperHyperParameters::fromJson(
        R"({"d_model":512,"encoder_layers":4,"encoder_attention_heads":8,"decoder_layers":4,)"
        R"("decoder_attention_heads":8,"num_mel_bins":80,"vocab_size":51864,)"
        R"("max_source_positions":1500,"max_target_positions":448,"init_std":)" +
        hostile + R"(,"dropout":1e-400})");
    EXPECT_EQ(parameters.dModel, 512u);
}

// A checkpoint's configuration, a bundle's description and a safetensors header, each with `value`
// under a key nothing reads: the file of each reader that `read` reads, and what it throws.
struct FileReader {
    const char* what;
    std::function<void(const std::filesystem::path& folder, const std::string& value)> write;
    std::function<void(const std::filesystem::path& folder)> read;
    const char* fileName;
};

const FileReader fileReaders[] = {
    {"config.json",
     [](const std::filesystem::path& folder, const std::string& value) {
         std::ofstream(folder / "config.json")
             << R"({"d_model":512,"encoder_layers":4,"encoder_attention_heads":8,)"
                R"("decoder_layers":4,"decoder_attention_heads":8,"num_mel_bins":80,)"
                R"("vocab_size":51864,"max_source_positions":1500,"max_target_positions":448,)"
                R"("x":)"
             << value << "}";
     },
     [](const std::filesystem::path& folder) {
         (void)ml::whisper::WhisperHyperParameters::fromCheckpoint(folder);
     },
     "config.json"},
    {"model.json",
     [](const std::filesystem::path& folder, const std::string& value) {
         std::ofstream(folder / "model.json")
             << R"({"format":"quillora-model","formatVersion":1,"program":"MelSpectrogram",)"
                R"("inputs":[],"outputs":[],"x":)"
             << value << "}";
     },
     [](const std::filesystem::path& folder) { (void)ml::ModelBundle::read(folder); },
     "model.json"},
    {"a safetensors header",
     [](const std::filesystem::path& folder, const std::string& value) {
         const std::string header = R"({"__metadata__":{"format":"pt"},"x":)" + value + "}";
         std::string file(8, '\0');
         for (int i = 0; i < 8; ++i) {
             file[static_cast<std::size_t>(i)] =
                 static_cast<char>((header.size() >> (8 * i)) & 0xff);
         }
         std::ofstream(folder / "w.safetensors", std::ios::binary) << file + header;
     },
     [](const std::filesystem::path& folder) { ml::SafetensorsFile(folder / "w.safetensors"); },
     "w.safetensors"},
};

// Reads the file `reader` wrote, which must be refused naming the file and saying `said`.
void expectRefused(const FileReader& reader, const std::filesystem::path& folder,
                   const char* said) {
    try {
        reader.read(folder);
        ADD_FAILURE() << "read";
    } catch (const std::exception& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(reader.fileName), std::string::npos) << message;
        EXPECT_NE(message.find(said), std::string::npos) << message;
    }
}

std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string nestedObjects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += R"({"a":)";
    }
    return text + "0" + std::string(depth, '}');
}

// Every reader of a model's files stops at the same depth, saying so and naming the file: past
// it a walk over the document, or a document deep enough to need gigabytes, is never reached.
TEST(JSONReading, NestingPastTheLimitIsRefusedNamingTheFile) {
    constexpr std::size_t limit = vevidocore::json::maximumDepth;
    for (std::string (*nested)(std::size_t) : {&nestedArrays, &nestedObjects}) {
        // One level is the file's own object.
        vevidocore::json::Document document;
        EXPECT_FALSE(vevidocore::json::parse(document, (*nested)(limit)).IsError());
        const vevidocore::json::ParseResult deeper =
            vevidocore::json::parse(document, (*nested)(limit + 1));
        EXPECT_EQ(deeper.limit(), vevidocore::json::ParseResult::Limit::depth);
        EXPECT_EQ(deeper.message(), "nesting deeper than 512 levels");

        for (const FileReader& reader : fileReaders) {
            SCOPED_TRACE(reader.what);
            vevidocore::testing::TempFolder temp;
            reader.write(temp.path(), (*nested)(limit - 1));
            try {
                reader.read(temp.path());
            } catch (const std::exception& e) {
                // A safetensors header holds tensors alone: anything else is refused as such.
                EXPECT_EQ(std::string(e.what()).find("nesting"), std::string::npos) << e.what();
            }
            reader.write(temp.path(), (*nested)(std::size_t{1} << 20));
            expectRefused(reader, temp.path(), "nesting deeper than 512 levels");
        }
    }
}

// Values that would take more memory than the bound for their text's size are refused as they
// are read, in every reader: dense small values make a document many times its text.
TEST(JSONReading, DocumentsPastTheirMemoryBoundAreRefused) {
    // The bound leaves a file at the size limit of model files within 300 MB in all, and any
    // other large file within three times its size.
    constexpr std::size_t limit = std::size_t{128} << 20;
    EXPECT_LE(limit + vevidocore::json::documentMemoryBound(limit), std::size_t{280'000'000});
    EXPECT_EQ(vevidocore::json::documentMemoryBound(std::size_t{40} << 20), std::size_t{80} << 20);

    using vevidocore::testing::zeros;
    const std::string dense = zeros(std::size_t{3} << 20);
    vevidocore::json::Document document;
    const vevidocore::json::ParseResult refused = vevidocore::json::parse(document, dense);
    EXPECT_EQ(refused.limit(), vevidocore::json::ParseResult::Limit::memory);
    EXPECT_EQ(refused.message(), "reading it would take more than 16 MiB of memory");
    EXPECT_TRUE(document.IsNull());
    // Well below the bound, the same values are read.
    EXPECT_FALSE(vevidocore::json::parse(document, zeros(std::size_t{1} << 19)).IsError());

    for (const FileReader& reader : fileReaders) {
        SCOPED_TRACE(reader.what);
        vevidocore::testing::TempFolder temp;
        reader.write(temp.path(), dense);
        expectRefused(reader, temp.path(), "would take more than 16 MiB");
    }
}

// The bound is reckoned from what the reader and the document allocate; what the process holds
// stays within it, for values read and for values refused. (The sanitizers' own bookkeeping
// would be measured with it, so their build leaves this out.)
TEST(JSONReading, ReadingStaysWithinTheMemoryBound) {
    if (!vevidocore::testing::memoryMeasurable) {
        GTEST_SKIP() << "the sanitizers hold memory of their own";
    }
    constexpr std::size_t size = std::size_t{24} << 20;
    std::string zeros = vevidocore::testing::zeros(size);
    std::string objects = "[";
    while (objects.size() < size / 2) {
        objects += R"({"a":0,"b":0},)";
    }
    for (int k = 0; objects.size() < size; ++k) {
        objects += "{\"k" + std::to_string(k) + "\":0}," + std::string(20, ' ');
    }
    objects.back() = ']';
    std::string texts = "[";
    while (texts.size() < size) {
        texts += "\"" + std::string(100, 'x') + "\",";
    }
    texts.back() = ']';
    for (const std::string* text : {&zeros, &objects, &texts}) {
        const std::size_t bound = vevidocore::json::documentMemoryBound(text->size());
        // A little for what the bound leaves out: the reader's state, the allocators' rounding.
        EXPECT_LT(vevidocore::testing::memoryToRun([&] {
                      vevidocore::json::Document document;
                      (void)vevidocore::json::parse(document, *text);
                  }),
                  bound + (std::size_t{4} << 20))
            << text->substr(0, 40);
    }
}

// Many small objects and then a large one: each object's names are told apart at the cost of
// that object alone, where one table for the whole document had cost the large object's size
// for every small one after it (the walk takes the large one first). So the document reads in
// about the time of the same objects with the large one first, which the walk takes last; a
// table cleared in full for every object took tens of times that. Blanks keep the document
// within the memory bound for its text.
TEST(JSONReading, ManySmallObjectsAfterALargeOneReadInTimeOfTheirSize) {
    const std::string blanks(60, ' ');
    std::string smallObjects;
    for (int i = 0; i < 150000; ++i) {
        smallObjects += R"({"a":0,"b":1,"a":2},)" + blanks;
    }
    std::string largeObject = "{";
    for (int i = 0; i < 400000; ++i) {
        largeObject += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + "," + blanks;
    }
    largeObject += R"("k0":"last"})";
    const std::string text = "[" + smallObjects + largeObject + "]";
    smallObjects.resize(smallObjects.size() - blanks.size() - 1);  // the last comma
    const std::string largeFirst = "[" + largeObject + "," + blanks + smallObjects + "]";
    ASSERT_EQ(largeFirst.size(), text.size());

    vevidocore::json::Document document;
    const vevidocore::testing::TwoCosts seconds = vevidocore::testing::leastThreadSeconds(
        [&] { ASSERT_FALSE(vevidocore::json::parse(document, text).IsError()); },
        [&] {
            vevidocore::json::Document other;
            ASSERT_FALSE(vevidocore::json::parse(other, largeFirst).IsError());
        });
    EXPECT_LT(seconds.first, 2 * seconds.second)
        << seconds.first << " s against " << seconds.second << " s with the large one first";

    const auto& elements = document.GetArray();
    ASSERT_EQ(elements.Size(), 150001u);
    EXPECT_EQ(elements[149999].MemberCount(), 2u);
    EXPECT_EQ(elements[149999]["a"].GetInt(), 2);
    const auto& large = elements[150000];
    EXPECT_EQ(large.MemberCount(), 400000u);
    EXPECT_STREQ(large.MemberBegin()->name.GetString(), "k0");
    EXPECT_STREQ(large["k0"].GetString(), "last");
    EXPECT_EQ(large["k399999"].GetInt(), 399999);
}

}  // namespace

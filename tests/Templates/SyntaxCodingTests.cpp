// The JSON forms of the syntax tree, tokens, values and macro records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "templates/Lexer.h"
#include "templates/Parser.h"
#include "templates/SyntaxCoding.h"

namespace templates {
namespace {

using coding::DecodingError;
using coding::Document;
using coding::EncodingError;

// Reads the directory from the QUILLORA_SHARED_DIR environment variable when it is set, and
// otherwise from the macro of the same name, then appends data/chat-templates.
std::filesystem::path chatTemplates() {
    const char* env = std::getenv("QUILLORA_SHARED_DIR");
    return std::filesystem::path(env != nullptr ? env : QUILLORA_SHARED_DIR) / "data" /
           "chat-templates";
}

// Parses the text into a Document that lives only for this call and runs decode on its root
// reader, so decode must finish its work before the document goes away; auto returns whatever type
// decode yields.
template <class Decode>
auto readBack(const std::string& json, Decode decode) {
    const Document document(json);
    return decode(document.root());
}

// Writes the tokens, in order, as the elements of one JSON array, using the encode overload for a
// single Token on each one.
std::string tokensJSON(const std::vector<Token>& tokens) {
    coding::Writer writer;
    writer.startArray();
    for (const Token& token : tokens) {
        encode(writer, token);
    }
    writer.endArray();
    return writer.text();
}

// Each file in the directory (not its subdirectories) is lexed and parsed, and then the token list
// and the tree must both survive a trip to JSON and back.
TEST(SyntaxCodingTest, EveryStoredChatTemplateRoundTrips) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(chatTemplates())) {
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        const std::vector<Token> tokens = Lexer::tokenize(text.str());
        const NodeList tree = Parser::parse(tokens);

        const std::vector<Token> tokensBack =
            readBack(tokensJSON(tokens), [](const coding::Reader& r) {
                std::vector<Token> back;
                for (const auto& item : r.elements()) {
                    back.push_back(decodeToken(item));
                }
                return back;
            });
        ASSERT_EQ(tokensBack.size(), tokens.size()) << entry.path();
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            // Equality alone is not enough here: equal tokens must also hash alike, or hashed
            // containers of tokens would split equal keys.
            ASSERT_TRUE(tokensBack[i] == tokens[i]) << entry.path() << " token " << i;
            ASSERT_EQ(tokensBack[i].hashValue(), tokens[i].hashValue());
        }

        const std::string json = toJSON(tree);
        // decodeNodes is passed straight in as the decode callable that readBack runs on the
        // document root.
        const NodeList treeBack = readBack(json, decodeNodes);
        EXPECT_TRUE(treeBack == tree) << entry.path();
        // Keyword arguments carry no order, so the text may differ; its size may not.
        EXPECT_EQ(toJSON(treeBack).size(), json.size()) << entry.path();
        ++count;
    }
    // Requiring at least ten files makes an empty or misplaced directory fail the test, instead of
    // letting the loop run zero times and pass.
    EXPECT_GE(count, 10u);
}

TEST(SyntaxCodingTest, WritesTheDocumentedForm) {
    const NodeList tree = Parser::parse(
        Lexer::tokenize("{% for message in messages %}{{ message.content | upper }}{% endfor %}"));
    // Each case is an object with one key naming the case, whose payload holds positional fields
    // as "_0", "_1" and so on, and named fields such as "computed" under their own names; a filter
    // without arguments still writes an empty array "_2" and an empty object "_3".
    EXPECT_EQ(toJSON(tree[0]),
              R"({"statement":{"_0":{"for":{"_0":{"single":{"_0":"message"}},)"
              R"("_1":{"identifier":{"_0":"messages"}},"_2":[{"expression":{"_0":{"filter":{)"
              R"("_0":{"member":{"_0":{"identifier":{"_0":"message"}},)"
              R"("_1":{"identifier":{"_0":"content"}},"computed":false}},)"
              R"("_1":"upper","_2":[],"_3":{}}}}}],"_3":[]}}}})");

    const Expression e1 = Expression::integer(1);
    ObjectEntries entries;
    // Entries are written as one flat array of alternating keys and values: the integer key 1
    // appears as a bare 1 and the string key "1" as "1", so the two stay distinct keys.
    entries.updateValue(ObjectKey(1), e1);
    entries.updateValue(ObjectKey("1"), Expression::null());
    const Expression object = Expression::object(entries);
    EXPECT_EQ(toJSON(object), R"({"object":{"_0":[1,{"integer":{"_0":1}},"1",{"null":{}}]}})");
    EXPECT_TRUE(readBack(toJSON(object), decodeExpression) == object);

    const auto ternary = [](std::optional<Expression> alternate) {
        return Expression::ternary(Expression::integer(1), Expression::boolean(true),
                                   std::move(alternate));
    };
    // An absent optional field is left out of the text altogether rather than written as null.
    EXPECT_EQ(toJSON(ternary(std::nullopt)).find("alternate"), std::string::npos);
    // A null expression that is present is not the same as an absent one: it is written out, reads
    // back as present, and so the result differs from a ternary with no alternate.
    EXPECT_FALSE(readBack(toJSON(ternary(Expression::null())), decodeExpression) ==
                 ternary(std::nullopt));
    // The absent second field is omitted, while the empty body is still written as an empty array.
    EXPECT_EQ(toJSON(Statement::set(Expression::identifier("x"), std::nullopt, {})),
              R"({"set":{"target":{"identifier":{"_0":"x"}},"body":[]}})");
    EXPECT_EQ(toJSON(Statement::call(Expression::identifier("m"), std::nullopt, {})),
              R"({"call":{"callable":{"identifier":{"_0":"m"}},"body":[]}})");
    // JSON has no way to write NaN, so encoding throws instead of writing an invalid document.
    EXPECT_THROW(toJSON(Expression::number(NAN)), EncodingError);
}

TEST(SyntaxCodingTest, ReadsEnvelopesAndPayloads) {
    const Expression x = Expression::identifier("x");
    struct Case {
        const char* json;
        std::optional<Expression> expected;  // absent: the read fails
        std::optional<DecodingError::Kind> error;
        const char* message;
    };
    // Unknown sibling keys and payload keys are ignored, an integer payload can be read as a
    // number, and a null or missing optional field reads as absent. A bare "{}" and two known case
    // names both count as the wrong number of keys. Operator spelling must match exactly, so "NOT
    // IN" and "not  in" fail. A duplicate key is reported at its index in the flat array, here 2.
    const Case cases[] = {
        {R"({"null":{}})", Expression::null()},
        {R"({"null":{"_0":1}})", Expression::null()},
        {R"({"null":{},"extra":1})", Expression::null()},
        {R"({"number":{"_0":3}})", Expression::number(3.0)},
        {R"({"integer":{"_0":3}})", Expression::integer(3)},
        {R"({"slice":{"_0":{"identifier":{"_0":"x"}}}})",
         Expression::slice(x, std::nullopt, std::nullopt, std::nullopt)},
        {R"({"ternary":{"_0":{"identifier":{"_0":"x"}},"test":{"identifier":{"_0":"x"}},)"
         R"("alternate":null}})",
         Expression::ternary(x, x, std::nullopt)},
        {R"({"unary":{"_0":"*","_1":{"identifier":{"_0":"x"}}}})",
         Expression::unary(Expression::UnaryOp::splat, x)},
        {R"({"binary":{"_0":"*","_1":{"identifier":{"_0":"x"}},"_2":{"identifier":{"_0":"x"}}}})",
         Expression::binary(Expression::BinaryOp::multiply, x, x)},
        {R"({"binary":{"_0":"not in","_1":{"identifier":{"_0":"x"}},)"
         R"("_2":{"identifier":{"_0":"x"}}}})",
         Expression::binary(Expression::BinaryOp::notIn, x, x)},
        {"{}", std::nullopt, DecodingError::Kind::typeMismatch,
         "Invalid number of keys found, expected one."},
        {R"({"null":{},"string":{"_0":"a"}})", std::nullopt, DecodingError::Kind::typeMismatch,
         "Invalid number of keys found, expected one."},
        {R"({"null":null})", std::nullopt, DecodingError::Kind::valueNotFound},
        {R"({"null":true})", std::nullopt, DecodingError::Kind::typeMismatch},
        {R"("null")", std::nullopt, DecodingError::Kind::typeMismatch},
        {R"({"string":{}})", std::nullopt, DecodingError::Kind::keyNotFound},
        {R"({"integer":{"_0":1.5}})", std::nullopt, DecodingError::Kind::dataCorrupted},
        {R"({"integer":{"_0":"1"}})", std::nullopt, DecodingError::Kind::typeMismatch},
        {R"({"binary":{"_0":"NOT IN","_1":{"null":{}},"_2":{"null":{}}}})", std::nullopt,
         DecodingError::Kind::dataCorrupted},
        {R"({"binary":{"_0":"not  in","_1":{"null":{}},"_2":{"null":{}}}})", std::nullopt,
         DecodingError::Kind::dataCorrupted},
        {R"({"object":{"_0":[true,{"null":{}}]}})", std::nullopt, DecodingError::Kind::typeMismatch,
         "ObjectKey must be a string or integer"},
        {R"({"object":{"_0":["a"]}})", std::nullopt, DecodingError::Kind::dataCorrupted,
         "Unkeyed container reached end before value in key-value pair"},
        {R"({"object":{"_0":["a",{"null":{}},"a",{"null":{}}]}})", std::nullopt,
         DecodingError::Kind::dataCorrupted, "Duplicate key at offset 2"},
        {"[1,", std::nullopt, DecodingError::Kind::dataCorrupted},
    };
    // A case with an expected value must decode equal to it. Any other case must throw a
    // DecodingError of the given kind, and its message is compared only when the case gives one.
    for (const Case& c : cases) {
        if (c.expected) {
            EXPECT_TRUE(readBack(c.json, decodeExpression) == *c.expected) << c.json;
            continue;
        }
        try {
            readBack(c.json, decodeExpression);
            ADD_FAILURE() << c.json << " was read";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), *c.error) << c.json << ": " << error.what();
            if (c.message != nullptr) {
                EXPECT_EQ(error.debugDescription(), c.message) << c.json;
            }
        }
    }
    // break and continue take an empty payload and carry no fields.
    EXPECT_EQ(readBack(R"({"break":{}})", decodeStatement).kind(), Statement::Kind::break_);
    EXPECT_EQ(readBack(R"({"continue":{}})", decodeStatement).kind(), Statement::Kind::continue_);

    // A hostile document nested far too deep is refused, not walked.
    std::string deep;
    // Each level opens two objects, so the finished text is nested about ten thousand deep, far
    // past the reader's limit.
    for (int i = 0; i < 5000; ++i) {
        deep += R"({"unary":{"_0":"-","_1":)";
    }
    deep += R"({"null":{}})";
    // Each "}}" closes the two objects opened by one level; the innermost null object balances
    // itself.
    for (int i = 0; i < 5000; ++i) {
        deep += "}}";
    }
    EXPECT_THROW(readBack(deep, decodeExpression), DecodingError);
    // Nor is it parsed whole first: a megabyte of brackets stops where it passes the limit.
    try {
        // The reported offset lies just past the 512-level limit, which shows the reader stopped
        // there rather than scanning all 1048576 bytes first.
        readBack(std::string(1 << 20, '['), decodeExpression);
        ADD_FAILURE() << "a megabyte of brackets was read";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.debugDescription(),
                  "The given data was not valid JSON: nesting deeper than 512 levels at offset "
                  "513.");
    }
}

TEST(TokenCodingTest, KindsTokensEqualityAndHashing) {
    // Fixes the number of kinds and their two ends, so adding, removing or reordering kinds shows
    // up here; each kind must then read back as itself.
    ASSERT_EQ(Token::allKinds().size(), 61u);
    EXPECT_EQ(Token::allKinds().front(), Token::Kind::text);
    EXPECT_EQ(Token::allKinds().back(), Token::Kind::eof);
    for (const Token::Kind kind : Token::allKinds()) {
        EXPECT_EQ(readBack(toJSON(kind), decodeTokenKind), kind);
    }
    EXPECT_EQ(toJSON(Token::Kind::openExpression), R"({"openExpression":{}})");

    constexpr const char* wrongCount = "Invalid number of keys found, expected one.";
    struct Case {
        const char* json;
        std::optional<DecodingError::Kind> error;  // absent: reads as eof
        const char* message = nullptr;
    };
    // As with expressions, keys that name no case are ignored: an extra key or payload content
    // still reads as eof. Names are case-sensitive, so "Eof" alone leaves zero known keys and
    // counts as the wrong number.
    const Case cases[] = {
        {R"({"eof":{}})"},
        {R"({"eof":{"x":1}})"},
        {R"({"eof":{},"extra":1})"},
        {"{}", DecodingError::Kind::typeMismatch, wrongCount},
        {R"({"eof":{},"text":{}})", DecodingError::Kind::typeMismatch, wrongCount},
        {R"({"Eof":{}})", DecodingError::Kind::typeMismatch, wrongCount},
        {R"({"eof":null})", DecodingError::Kind::valueNotFound},
        {R"({"eof":1})", DecodingError::Kind::typeMismatch},
        {R"("eof")", DecodingError::Kind::typeMismatch},
    };
    for (const Case& c : cases) {
        if (!c.error) {
            EXPECT_EQ(readBack(c.json, decodeTokenKind), Token::Kind::eof) << c.json;
            continue;
        }
        try {
            readBack(c.json, decodeTokenKind);
            ADD_FAILURE() << c.json;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), *c.error) << c.json;
            // Every failure, whatever its kind, names the type it was decoding as "Token.Kind".
            EXPECT_EQ(error.typeName(), "Token.Kind") << c.json;
            if (c.message != nullptr) {
                EXPECT_EQ(error.debugDescription(), c.message) << c.json;
            } else {
                // When a case sets no message, the error must not be the key-count message, which
                // keeps payload-shape failures distinct from key-count failures.
                EXPECT_NE(error.debugDescription(), wrongCount) << c.json;
            }
        }
    }

    // Text is compared in canonical form: the precomposed é and e followed by a combining acute
    // are equal and hash alike. A token viewing part of a shared source string compares by the
    // text it views.
    const Token token(Token::Kind::string, "caf\u00e9", 4);
    const Token decomposed(Token::Kind::string, "cafe\u0301", 4);
    const auto source = std::make_shared<const std::string>("xx café");
    const Token sliced(Token::Kind::string, source, std::string_view(*source).substr(3), 4);
    EXPECT_TRUE(token == decomposed);
    EXPECT_EQ(token.hashValue(), decomposed.hashValue());
    EXPECT_TRUE(token == sliced);
    EXPECT_EQ(token.hashValue(), sliced.hashValue());
    // The number passed to the constructor and the kind both take part in equality: the same text
    // with 5 instead of 4, or with another kind, is a different token.
    EXPECT_FALSE(token == Token(Token::Kind::string, "caf\u00e9", 5));
    EXPECT_FALSE(token == Token(Token::Kind::identifier, "caf\u00e9", 4));
    // A token that views a slice of a shared source still encodes its text and reads back equal to
    // the original.
    const Token back = readBack(toJSON(sliced), decodeToken);
    EXPECT_TRUE(back == sliced);
    // An object with only kind and value is refused instead of being filled in with defaults.
    EXPECT_THROW(readBack(R"({"kind":{"eof":{}},"value":"x"})", decodeToken), DecodingError);
}

}  // namespace
}  // namespace templates

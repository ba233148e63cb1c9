/*
 * Tests the Unigram model on its own and inside PreTrainedTokenizer: which cut of a text scores
 * best, what the vocabulary and special-token accessors return, the exact messages for malformed
 * descriptions, and how runs of uncovered characters become one unknown id. The helpers build a
 * model description as JSON text, which tests pass either straight to UnigramTokenizer or through
 * a tokenizer configuration.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "tokenizers/PreTrainedTokenizer.h"
#include "tokenizers/UnigramTokenizer.h"

using namespace tokenizers;
using tokenizers::testing::json;
using tokenizers::testing::thrownMessage;
using Strings = std::vector<std::string>;

namespace {

// The unknown id is spliced in as raw JSON, so cases can pass null, 0.5 or -1 as well as integers.
std::string unigramData(std::string_view vocab, std::string_view unknownId = "0") {
    return std::string(R"({"model":{"type":"Unigram","unk_id":)") + std::string(unknownId) +
           R"(,"vocab":)" + std::string(vocab) + "}}";
}

// The configuration is the first argument and the model description the second; with the default
// unk_id of "0", the first piece is the unknown one.
UnigramTokenizer unigramModel(std::string_view vocab, std::string_view config = "{}") {
    return UnigramTokenizer(json(config), json(unigramData(vocab)));
}

}  // namespace

// A cut's score is the sum of its pieces' scores. For example, "a"+"b" totals -2 and beats "ab" at
// -2.5 but loses to "ab" at -1.5. In the "xa" case, the lowest score is -30, so each uncovered "x"
// costs -40: x,x,a totals -81 and x,xa totals -70.
TEST(UnigramTokenizer, BestScoringCut) {
    struct Case {
        const char* vocab;
        std::string text;
        Strings tokens;
    } cases[] = {
        {R"([["<unk>",0],["a",-1],["b",-1],["ab",-1.5]])", "ab", {"ab"}},
        // Equal totals: the cut whose last piece starts earliest wins.
        {R"([["<unk>",0],["a",-1],["b",-1],["ab",-2]])", "ab", {"ab"}},
        {R"([["<unk>",0],["b",-1],["ab",-2],["a",-1]])", "ab", {"ab"}},
        {R"([["<unk>",0],["a",-1],["b",-1],["ab",-2.5]])", "ab", {"a", "b"}},
        // A piece that is a prefix of a longer one is a candidate too.
        {R"([["<unk>",0],["ab",-1],["abc",-10],["c",-1]])", "abc", {"ab", "c"}},
        {R"([["<unk>",0],["ab",-1],["abc",-1.5],["c",-1]])", "abc", {"abc"}},
        // Characters that no piece covers are tokens of their own (fused later by the
        // tokenizer), each costing the lowest score less 10.
        {R"([["<unk>",0],["a",-1]])", "xxa", {"x", "x", "a"}},
        {R"([["<unk>",0],["a",-1],["xa",-30]])", "xxa", {"x", "xa"}},
        // Positions are characters: a piece never matches part of one.
        {R"([["<unk>",0],["e",-1],["\u0301",-1]])", "e\u0301", {"e\u0301"}},
        {R"([["<unk>",0],["\u2581",-2],["\u2581\u00E9t\u00E9",-3]])",
         "\u2581\u00E9t\u00E9",
         {"\u2581\u00E9t\u00E9"}},
        {R"([["<unk>",0],["a",-1]])", "", {}},
    };
    // Streaming the vocabulary and text names the failing case.
    for (const Case& c : cases) {
        EXPECT_EQ(unigramModel(c.vocab).tokenize(c.text), c.tokens) << c.vocab << " / " << c.text;
    }
}

TEST(UnigramTokenizer, VocabularyAndSpecialTokens) {
    const auto model =
        unigramModel(R"([["<pad>",0],["</s>",0],["<unk>",0],[" ",-2],["a",-3],)"
                     R"(["a",-1],["b",7],["",-1],["\u00e9",-1],["\u00e9t\u00e9",-1]])",
                     R"({"bos_token":"<s>","eos_token":"</s>"})");
    // The expected bos token is the piece " " at id 3, not the configured "<s>", which no piece
    // holds.
    EXPECT_EQ(model.bosToken(), " ");
    EXPECT_EQ(model.bosTokenId(), 3);
    EXPECT_EQ(model.eosTokenId(), 1);
    // The minimum is -3, from the duplicate "a", and ignores the positive 7; the unknown piece
    // scores 10 below it.
    EXPECT_EQ(model.minScore(), -3);
    EXPECT_EQ(model.unknownPiece().token, "<pad>");
    EXPECT_EQ(model.unknownPiece().score, -13);
    EXPECT_EQ(model.unknownToken(), "<pad>");
    EXPECT_TRUE(model.fuseUnknownTokens());
    // The first of two pieces with one text keeps the text; an integer score is a score.
    EXPECT_EQ(model.convertTokenToId("a"), 4);
    EXPECT_EQ(model.pieceScore(6), 7);
    EXPECT_EQ(model.convertTokenToId("zz"), 0);
    EXPECT_EQ(model.convertIdToToken(6), "b");
    EXPECT_EQ(model.vocabSize(), 10u);
    EXPECT_EQ(model.convertIdToToken(10), std::nullopt);
    // The empty piece has an id too; a text that only starts a piece has none.
    EXPECT_EQ(model.convertTokenToId(""), 7);
    EXPECT_EQ(model.convertTokenToId("\u00e9t\u00e9"), 9);
    EXPECT_EQ(model.convertTokenToId("\u00e9t"), 0);
    EXPECT_EQ(model.convertTokenToId("\u00e9"), 8);
    EXPECT_EQ(model.convertIdToToken(-1), std::nullopt);
}

// A vocabulary that is not an array counts as missing, while a bad entry, or an unk_id that is not
// an integer naming an existing piece, counts as malformed.
TEST(UnigramTokenizer, MalformedDescriptions) {
    const std::string missing = "Vocabulary file is missing from the tokenizer configuration.";
    const std::string malformed = "The vocabulary file is malformed or corrupted.";
    struct Case {
        std::string data;
        std::string message;
    } cases[] = {
        {R"({"model":{"unk_id":0}})", missing},
        {unigramData(R"({"a":1})"), missing},
        {unigramData(R"([["a",-1],"b"])"), malformed},
        {unigramData(R"([["a",-1],[]])"), malformed},
        {unigramData(R"([[1,-1]])"), malformed},
        {unigramData(R"([["a","-1"]])"), malformed},
        {unigramData(R"([["a",true]])"), malformed},
        {unigramData(R"([["a",-1]])", "null"), malformed},
        {unigramData(R"([["a",-1]])", "0.5"), malformed},
        {unigramData(R"([["a",-1]])", "1"), malformed},
        {unigramData(R"([["a",-1]])", "-1"), malformed},
    };
    // Building the model is the whole test: each case must throw, and the message must match
    // exactly.
    for (const Case& c : cases) {
        EXPECT_EQ(thrownMessage([&] { UnigramTokenizer(json("{}"), json(c.data)); }), c.message)
            << c.data;
    }
}

// Whitespace gives "axyzb" and "xa</s>xx", and the added "</s>" splits the second. The expected
// ids {3,2,4,2,3,1,2} show that "xyz" fuses into one unknown id 2, but fusing never crosses a
// section boundary.
TEST(UnigramTokenizer, TokenizerFusesUnknownCharactersWithinASection) {
    const std::string data = R"({"added_tokens":[{"id":1,"content":"</s>","special":true}],)"
                             R"("pre_tokenizer":{"type":"WhitespaceSplit"},)"
                             R"("model":{"type":"Unigram","unk_id":2,)"
                             R"("vocab":[["<pad>",0],["</s>",0],["<unk>",0],["a",-1],["b",-1]]}})";
    // Every name must give a Unigram model, but only "T5TokenizerFast" must give a T5Tokenizer.
    for (const char* name : {"T5TokenizerFast", "XLMRobertaTokenizer", "Xlm-RobertaTokenizer"}) {
        const PreTrainedTokenizer t(json(std::string(R"({"tokenizer_class":")") + name + "\"}"),
                                    json(data), true);
        ASSERT_NE(dynamic_cast<const UnigramTokenizer*>(&t.model()), nullptr);
        EXPECT_EQ(dynamic_cast<const T5Tokenizer*>(&t.model()) != nullptr,
                  std::string(name) == "T5TokenizerFast");
        EXPECT_EQ(t.encode("axyzb xa</s>xx"), (std::vector<int>{3, 2, 4, 2, 3, 1, 2})) << name;
    }
}

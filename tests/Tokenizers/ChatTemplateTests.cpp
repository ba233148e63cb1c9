/*
 * Checks chat-template rendering through one TinyLlama tokenizer that is loaded on first use and
 * shared by every test. Each template is read from the shared chat-templates folder and passed as
 * literal text, then rendered against fixed conversations. The tests compare exact prompts,
 * require every template in the folder to render a conversation with a tool list, and expect a
 * refused system turn to raise TemplateException. They also check that compiled templates are
 * reused for identical source text, and that truncation keeps a prefix of the token ids.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "templates/TemplateException.h"
#include "tokenizers/AutoTokenizer.h"
#include "tokenizers/PreTrainedTokenizer.h"

namespace tokenizers {
namespace {

using testing::tokenizerFolder;

std::string readFile(const std::filesystem::path& path) {
    // Binary mode keeps the template's bytes, line endings included, exactly as stored, so the
    // expected prompts below match them character for character.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The second test counts every entry of this folder, so adding or removing a template file changes
// its expected total of 11.
std::filesystem::path templateFolder() {
    return std::filesystem::path(QUILLORA_SHARED_DIR) / "data" / "chat-templates";
}

// The TinyLlama tokenizer: its configuration gives bos "<s>" and eos "</s>".
const PreTrainedTokenizer& tokenizer() {
    // A function-local static is built once, on the first call, and reused by every later test.
    static const std::unique_ptr<Tokenizer> loaded = AutoTokenizer::from(
        testing::json(readFile(tokenizerFolder("tinyllama-1.1b-chat") / "tokenizer_config.json")),
        testing::json(readFile(tokenizerFolder("tinyllama-1.1b-chat") / "tokenizer.json")), true);
    // The reference cast throws std::bad_cast unless the loaded tokenizer is a
    // PreTrainedTokenizer, which is the type whose renderChatTemplate and compiledTemplate these
    // tests call.
    return dynamic_cast<const PreTrainedTokenizer&>(*loaded);
}

ChatMessage message(std::string role, std::string content) {
    return {{"role", std::move(role)}, {"content", std::move(content)}};
}

// The system turn comes first so that templates which merge it into the first user turn can be
// seen doing so, as mistral's "You are terse.\n\nHi" does.
const std::vector<ChatMessage> withSystem{message("system", "You are terse."),
                                          message("user", "Hi"),
                                          message("assistant", "Hello!"),
                                          message("user", "Bye")};
// Used for templates that refuse a system role, such as gemma-2-it.
const std::vector<ChatMessage> withoutSystem{message("user", "Hi"), message("assistant", "Hello!"),
                                             message("user", "Bye")};

std::string render(const std::string& family, const std::vector<ChatMessage>& messages) {
    // Only the template is set here, so every other option keeps its default.
    ChatTemplateOptions options;
    options.chatTemplate =
        ChatTemplateArgument::literal(readFile(templateFolder() / (family + ".jinja")));
    return tokenizer().renderChatTemplate(messages, options);
}

TEST(ChatTemplates, SimpleTemplatesRenderAsTheirLogicSays) {
    EXPECT_EQ(render("phi-3.5-mini-instruct", withSystem),
              "<|system|>\nYou are terse.<|end|>\n<|user|>\nHi<|end|>\n<|assistant|>\nHello!<|end|>\n"
              "<|user|>\nBye<|end|>\n<|assistant|>\n");
    EXPECT_EQ(render("phi-4", withSystem),
              "<|im_start|>system<|im_sep|>You are terse.<|im_end|><|im_start|>user<|im_sep|>Hi"
              "<|im_end|><|im_start|>assistant<|im_sep|>Hello!<|im_end|><|im_start|>user"
              "<|im_sep|>Bye<|im_end|><|im_start|>assistant<|im_sep|>");
    EXPECT_EQ(render("gemma-2-it", withoutSystem),
              "<s><start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\nHello!<end_of_turn>\n"
              "<start_of_turn>user\nBye<end_of_turn>\n<start_of_turn>model\n");
    // The system text is joined to the first user turn inside one [INST] block, and each assistant
    // reply ends with eos "</s>".
    EXPECT_EQ(render("mistral-instruct-v0.2", withSystem),
              "<s> [INST] You are terse.\n\nHi [/INST] Hello!</s> [INST] Bye [/INST]");
    // No whitespace control: every tag leaves its line feed behind.
    const auto turn = [](const std::string& text) { return "\n\n" + text + "</s>\n\n"; };
    EXPECT_EQ(render("tinyllama-chat-zephyr", withSystem),
              turn("<|system|>\nYou are terse.") + "\n" + turn("<|user|>\nHi") + "\n" +
                  turn("<|assistant|>\nHello!") + "\n" + turn("<|user|>\nBye") +
                  "\n<|assistant|>\n\n");
}

TEST(ChatTemplates, EveryTemplateRendersAConversationWithToolsAndATemplateRefusalIsItsOwnError) {
    const std::vector<ToolSpec> tools{
        {{"type", std::string("function")},
         {"function",
          std::unordered_map<std::string, std::any>{
              {"name", std::string("get_weather")},
              {"description", std::string("Weather of a city")},
              {"parameters",
               std::unordered_map<std::string, std::any>{
                   {"type", std::string("object")},
                   {"properties", std::unordered_map<std::string, std::any>{
                                      {"city", std::unordered_map<std::string, std::any>{
                                                   {"type", std::string("string")}}}}}}}}}}};
    std::size_t rendered = 0;
    for (const auto& entry : std::filesystem::directory_iterator(templateFolder())) {
        const std::string family = entry.path().stem().string();
        // gemma-2-it is given the conversation without a system turn; the last line of this test
        // shows it throwing on the other one.
        const bool refusesSystem = family == "gemma-2-it";
        ChatTemplateOptions options;
        options.chatTemplate = ChatTemplateArgument::literal(readFile(entry.path()));
        options.tools = tools;
        try {
            const std::string prompt =
                tokenizer().renderChatTemplate(refusesSystem ? withoutSystem : withSystem, options);
            // "Bye" is the last user turn, so finding it shows the whole conversation reached the
            // prompt.
            EXPECT_NE(prompt.find("Bye"), std::string::npos) << family;
            ++rendered;
        } catch (const std::exception& error) {
            // Any failure is recorded with the family's name, and the loop goes on to the
            // remaining templates.
            ADD_FAILURE() << family << ": " << error.what();
        }
    }
    EXPECT_EQ(rendered, 11u);
    // The error must be the template's own exception type, not just any std::exception.
    EXPECT_THROW(render("gemma-2-it", withSystem), templates::TemplateException);
}

TEST(ChatTemplates, ChoiceCacheAndTruncation) {
    const std::string source = "{% for m in messages %}{{ m.content }} {% endfor %}{{ bos_token }}";
    ChatTemplateOptions options;
    options.chatTemplate = ChatTemplateArgument::literal(source);
    // bos_token renders as the configuration's "<s>" after the contents joined with spaces.
    EXPECT_EQ(tokenizer().renderChatTemplate(withoutSystem, options), "Hi Hello! Bye <s>");
    EXPECT_EQ(tokenizer().compiledTemplate(source), tokenizer().compiledTemplate(source));
    // The cache is keyed on the exact text, so a single trailing space gives a separate compiled
    // template.
    EXPECT_NE(tokenizer().compiledTemplate(source), tokenizer().compiledTemplate(source + " "));
    // Text that is not UTF-8 is compiled every time, not kept under another spelling.
    const std::string broken = "x\xFF";
    EXPECT_NE(tokenizer().compiledTemplate(broken), tokenizer().compiledTemplate(broken));

    const std::vector<int> all = tokenizer().applyChatTemplate(withoutSystem, source);
    options.truncation = true;
    options.maxLength = 3;
    // With maxLength 3 the result must equal the first three ids of the untruncated encoding.
    const std::vector<int> cut = tokenizer().applyChatTemplate(withoutSystem, options);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), all.begin()));

    // The configuration's own template is a string, so a name is ignored.
    options = {};
    options.chatTemplate = ChatTemplateArgument::name("tool_use");
    // These first 14 characters match the zephyr layout, "\n\n" then "<|user|>\nHi", which is what
    // the configuration's own template produces.
    EXPECT_EQ(tokenizer().renderChatTemplate(withoutSystem, options).substr(0, 14),
              "\n\n<|user|>\nHi<");
}

}  // namespace
}  // namespace tokenizers

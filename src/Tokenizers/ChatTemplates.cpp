/*
 * Turns chat messages into a prompt through a compiled template, and then into token ids.
 * renderChatTemplate picks the template source. That source is either literal text from the
 * options, or the tokenizer configuration's chatTemplate value: a single string, or a list of
 * named entries. compiledTemplate compiles the source, keeping results in a cache shared under a
 * lock. The render context is filled with messages, tools, extra values and special tokens.
 * applyChatTemplate encodes the rendered prompt and, when asked, truncates it.
 */
#include <algorithm>
#include <array>

#include "hub/ConfigValue.h"
#include "templates/Value.h"
#include "tokenizers/PreTrainedTokenizer.h"
#include "tokenizers/TokenizerError.h"
#include "vevidocore/KeyedHash.h"

namespace tokenizers {

namespace {

// Converts each item map with fromAny, keeping order; an empty input gives an empty list value.
templates::Value hostList(const std::vector<std::unordered_map<std::string, std::any>>& items) {
    std::vector<templates::Value> values;
    values.reserve(items.size());
    for (const auto& item : items) {
        values.push_back(templates::Value::fromAny(item));
    }
    return templates::Value(std::move(values));
}

// The special token of one configuration entry as the template sees it; nothing for null.
std::optional<templates::Value> specialTokenValue(const hub::Config& entry) {
    // A dictionary entry gives its "content" string. An array keeps only its string items, so
    // ["a", 3, "b"] becomes ["a", "b"]. Other kinds go through hub::templateValue.
    switch (entry.kind()) {
        case hub::Config::Kind::null:
            return std::nullopt;
        case hub::Config::Kind::string:
            return templates::Value(*entry.string());
        case hub::Config::Kind::dictionary: {
            const auto content = entry["content"].string();
            // A dictionary without string content gives nothing, so its key stays out of the
            // context.
            return content ? std::optional(templates::Value(*content)) : std::nullopt;
        }
        case hub::Config::Kind::array: {
            std::vector<templates::Value> texts;
            for (const hub::Config& item : *entry.array()) {
                if (const auto text = item.string()) {
                    texts.emplace_back(*text);
                }
            }
            return templates::Value(std::move(texts));
        }
        default:
            return hub::templateValue(entry);
    }
}

}  // namespace

// The base tokenizer has no template support and always throws.
std::vector<int> Tokenizer::applyChatTemplate(const std::vector<ChatMessage>&,
                                              const ChatTemplateOptions&) const {
    throw TokenizerError::missingChatTemplate();
}

std::shared_ptr<const templates::Template> PreTrainedTokenizer::compiledTemplate(
    const std::string& source) const {
    return compiledTemplate(source, nullptr);
}

std::shared_ptr<const templates::Template> PreTrainedTokenizer::compiledTemplate(
    std::string_view source, const hub::Config* stored) const {
    // The hash only picks a bucket. cached() compares the full source, so two sources with the
    // same hash are kept as separate entries.
    const std::size_t hash = std::hash<std::string_view>{}(source);
    const auto cached = [&]() -> std::shared_ptr<const templates::Template> {
        const auto [first, last] = templateCache_->templates.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            if (it->second.source.utf8() == source)
                return it->second.compiled;
        }
        return nullptr;
    };
    {
        // The lock is dropped before compiling, so a slow compile does not block other callers;
        // two callers may compile the same source at once.
        const std::lock_guard guard(templateCache_->lock);
        if (auto found = cached())
            return found;
    }
    auto compiled =
        std::make_shared<const templates::Template>(source, templates::Template::Options{});
    // The entry stores a Config whose UTF-8 text is compared on later lookups. That Config is the
    // caller's stored entry when one is given, else one built from the source.
    hub::Config kept = stored ? *stored : hub::Config(std::string(source));
    // Text that is not UTF-8 cannot be kept as it is, and is compiled every time.
    if (kept.utf8() != source)
        return compiled;
    const std::lock_guard guard(templateCache_->lock);
    // Another caller may have compiled the same source meanwhile: keep the first one stored.
    if (auto found = cached())
        return found;
    templateCache_->templates.emplace(hash, TemplateCache::Entry{std::move(kept), compiled});
    return compiled;
}

std::string PreTrainedTokenizer::renderChatTemplate(const std::vector<ChatMessage>& messages,
                                                    const ChatTemplateOptions& options) const {
    // The source is looked at where it lies (a template may be as large as a model's file).
    std::shared_ptr<const templates::Template> compiled;
    // A literal option is compiled as given. Otherwise a given option's text is a name looked up
    // among the configuration's named templates.
    if (options.chatTemplate && options.chatTemplate->kind == ChatTemplateArgument::Kind::literal) {
        compiled = compiledTemplate(options.chatTemplate->text, nullptr);
    } else {
        // When this value is a single string, it is used even if the options name a template,
        // since that name is only read in the list branch.
        hub::Config chosen = tokenizerConfig_["chatTemplate"];
        if (const auto* entries = chosen.array()) {
            // The names come from the tokenizer's configuration, a downloaded file.
            using Named = std::unordered_map<std::string, hub::Config, vevidocore::KeyedTextHash>;
            Named named;
            for (const hub::Config& entry : *entries) {
                const auto name = entry["name"].string();
                hub::Config text = entry["template"];
                if (name && text.kind() == hub::Config::Kind::string) {
                    // Entries lacking a string name or a string template are skipped, and
                    // try_emplace keeps the first entry of a repeated name.
                    named.try_emplace(*name, std::move(text));
                }
            }
            Named::const_iterator found;
            if (options.chatTemplate) {
                found = named.find(options.chatTemplate->text);
                if (found == named.end()) {
                    throw TokenizerError::chatTemplate("No chat template named \"" +
                                                       options.chatTemplate->text +
                                                       "\" was found in the tokenizer config");
                }
            } else {
                // With non-empty tools, "tool_use" wins over "default". With no tools, or an empty
                // list, only "default" is tried. If neither exists, the call throws.
                found =
                    options.tools && !options.tools->empty() ? named.find("tool_use") : named.end();
                if (found == named.end()) {
                    found = named.find("default");
                }
                if (found == named.end()) {
                    throw TokenizerError::missingChatTemplate();
                }
            }
            chosen = found->second;
        } else if (chosen.kind() != hub::Config::Kind::string) {
            throw TokenizerError::missingChatTemplate();
        }
        if (const auto text = chosen.utf8()) {
            compiled = compiledTemplate(*text, &chosen);
        } else {
            // Text made from code units with an unpaired surrogate, as its UTF-8 spells it.
            compiled = compiledTemplate(*chosen.string(), nullptr);
        }
    }

    // Keys are set in order, so later ones win. additionalContext can overwrite messages,
    // add_generation_prompt and tools. Special tokens from the configuration then overwrite any
    // additionalContext value of the same name.
    templates::Template::Context context;
    context["messages"] = hostList(messages);
    context["add_generation_prompt"] = templates::Value(options.addGenerationPrompt);
    if (options.tools) {
        context["tools"] = hostList(*options.tools);
    }
    if (options.additionalContext) {
        for (const auto& [key, value] : *options.additionalContext) {
            context[key] = templates::Value::fromAny(value);
        }
    }
    static const std::array<std::string_view, 8> specialKeys{
        "bos_token", "eos_token", "unk_token",  "sep_token",
        "pad_token", "cls_token", "mask_token", "additional_special_tokens"};
    // A configuration that is not a dictionary adds no special tokens.
    if (const auto* entries = tokenizerConfig_.dictionary()) {
        for (const auto& [key, entry] : *entries) {
            const std::string name = key.string();
            if (std::find(specialKeys.begin(), specialKeys.end(), name) == specialKeys.end()) {
                continue;
            }
            // A null entry, or a dictionary without content, leaves the key unset, so an
            // additionalContext value of that name survives.
            if (auto value = specialTokenValue(entry)) {
                context[name] = std::move(*value);
            }
        }
    }
    return compiled->render(context);
}

std::vector<int> PreTrainedTokenizer::applyChatTemplate(const std::vector<ChatMessage>& messages,
                                                        const ChatTemplateOptions& options) const {
    const std::string prompt = renderChatTemplate(messages, options);
    std::vector<int> ids = encode(prompt, false);
    if (!options.truncation) {
        return ids;
    }
    // With 300 ids, maxLength 512 and modelMaxLength 256, the limit is min(256, 512) = 256 and ids
    // is cut to 256. Without maxLength, and with no modelMaxLength, the limit equals the size and
    // nothing is cut. A negative limit clamps to 0 and empties the result.
    const std::int64_t requested =
        options.maxLength ? *options.maxLength : static_cast<std::int64_t>(ids.size());
    const std::int64_t model = tokenizerConfig_["modelMaxLength"].integer(requested);
    const auto limit =
        static_cast<std::size_t>(std::max<std::int64_t>(std::min(model, requested), 0));
    if (limit < ids.size()) {
        ids.resize(limit);
    }
    return ids;
}

}  // namespace tokenizers

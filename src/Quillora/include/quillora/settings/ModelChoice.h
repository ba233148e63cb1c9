#pragma once

// The three speech-model choices the user picks between, stored by their raw text, and where the
// files of each come from.

#include <QString>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace quillora {

enum class ModelChoice { fast, balanced, best };

inline constexpr std::array<ModelChoice, 3> allModelChoices{
    ModelChoice::fast, ModelChoice::balanced, ModelChoice::best};

// "fast", "balanced" or "best"; also the choice's identity in lists.
QString rawValue(ModelChoice choice);
// The choice for one of the three raw texts; nothing for any other text.
std::optional<ModelChoice> modelChoiceFromRawValue(const QString& rawValue);
// The speech model a choice loads.
QString speechModel(ModelChoice choice);

// Where a model's files come from. A choice is looked for first as a folder of the hub's model
// repository in the runtime's own format ("*<hubVariant>/*"), and where the hub holds none, as
// the public checkpoint of the same Whisper model, which is converted once when it arrives. A
// folder of the user's needs no hub at all.
struct ModelSource {
    // What the user reads: the model's name, or the folder's.
    std::string name;
    std::string hubVariant;
    std::string checkpointRepo;
    // A model folder or a checkpoint folder on this computer; empty for a model from the hub.
    std::filesystem::path folder;

    bool isLocal() const { return !folder.empty(); }
    friend bool operator==(const ModelSource&, const ModelSource&) = default;
};

ModelSource modelSource(ModelChoice choice);
ModelSource folderModelSource(const std::filesystem::path& folder);

// The hub the models come from: the address set in the settings window (https:// where it names
// no scheme), else HUB_ENDPOINT, else the one the program was built with.
std::string hubEndpoint(const QString& setting);
// The same without the settings window's address.
std::string defaultHubEndpoint();

}  // namespace quillora

/*
 * Maps each model choice to its stored text, to the speech model it loads and to the place that
 * model comes from. It also settles the address of the hub that models are fetched from. rawValue
 * and modelChoiceFromRawValue are inverses, so a choice can be stored as text and read back. The
 * hub address comes from the user's setting, then from the HUB_ENDPOINT environment variable, then
 * from the hub library's default.
 */
#include "quillora/settings/ModelChoice.h"

#include <cstdlib>

#include "hub/HubApi.h"

namespace quillora {

// The trailing return is reached only for a value outside the three enumerators, and it gives
// empty text.
QString rawValue(ModelChoice choice) {
    switch (choice) {
        case ModelChoice::fast:
            return QStringLiteral("fast");
        case ModelChoice::balanced:
            return QStringLiteral("balanced");
        case ModelChoice::best:
            return QStringLiteral("best");
    }
    return {};
}

// Compares the text with each choice's raw value, so the match is exact and case-sensitive. "Fast"
// or "" gives nothing, and the settings then fall back to balanced.
std::optional<ModelChoice> modelChoiceFromRawValue(const QString& text) {
    for (ModelChoice choice : allModelChoices) {
        if (rawValue(choice) == text) {
            return choice;
        }
    }
    return std::nullopt;
}

QString speechModel(ModelChoice choice) {
    switch (choice) {
        case ModelChoice::fast:
            return QStringLiteral("base.en");
        case ModelChoice::balanced:
            return QStringLiteral("small.en");
        case ModelChoice::best:
            return QStringLiteral("large-v3-v20240930_turbo_632MB");
    }
    return {};
}

ModelSource modelSource(ModelChoice choice) {
    switch (choice) {
        case ModelChoice::fast:
            return {"base.en", "base.en", "openai/whisper-base.en", {}};
        case ModelChoice::balanced:
            return {"small.en", "small.en", "openai/whisper-small.en", {}};
        case ModelChoice::best:
            return {"large-v3-turbo",
                    "large-v3-v20240930_turbo_632MB",
                    "openai/whisper-large-v3-turbo",
                    {}};
    }
    return {};
}

// Example: "/models/tiny/" keeps its trailing slash, so its file name is empty and the parent's
// name "tiny" is used. For "/" both names are empty, so the whole normalized path becomes the
// name. The folder itself goes in the last field.
ModelSource folderModelSource(const std::filesystem::path& folder) {
    const std::filesystem::path normal = folder.lexically_normal();
    std::string name = normal.filename().string();
    if (name.empty()) {
        name = normal.parent_path().filename().string();  // "/models/tiny/"
    }
    return {name.empty() ? normal.string() : name, {}, {}, normal};
}

// An unset variable and an empty one both count as absent.
std::string defaultHubEndpoint() {
    if (const char* value = std::getenv("HUB_ENDPOINT"); value && *value) {
        return value;
    }
    return hub::HubApi::defaultEndpoint();
}

std::string hubEndpoint(const QString& setting) {
    const QString address = setting.trimmed();
    if (address.isEmpty()) {
        return defaultHubEndpoint();
    }
    // "hub.example.org" as typed into the settings: the web's default scheme.
    if (!address.contains(QLatin1String("://"))) {
        return "https://" + address.toStdString();
    }
    return address.toStdString();
}

}  // namespace quillora

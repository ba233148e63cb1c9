#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vevidocore/OwnedFiles.h"
#include "vevidocore/UniqueFd.h"

namespace ml {

// Downloaded repositories and users' folders may hold a standard Whisper checkpoint (config.json,
// model.safetensors and the tokenizer files) instead of stage bundles. These helpers turn such a
// folder into a model folder, whole or not at all, and never touch the checkpoint.
//
// A conversion records what it wrote: ".converted-files" lists its files and folders with their
// sizes (what tells a whole conversion from a damaged one), and ".converted-identities" names the
// conversion's folder and each file and folder in it by device, inode, size and modification
// time. Only what that record names, as it names it, is ever removed; a folder whose record does
// not hold (copied, unpacked, added to, or the user's under a conversion's name) stays as it is.

// A checkpoint folder: config.json and model.safetensors, and no decoder bundle.
bool isCheckpointFolder(const std::filesystem::path& folder);
// A model folder: the decoder bundle is there.
bool isModelFolder(const std::filesystem::path& folder);
// A conversion that still holds every file it was written with, each at its size.
bool isWholeConversion(const std::filesystem::path& folder);
// A whole conversion that convertCheckpointOnce made of `checkpoint` as it is now; with `root`,
// as it would be named below it, without the files `leftOut` (see checkpointFingerprint), and
// with the same `contentTags`.
bool isConversionOf(const std::filesystem::path& folder, const std::filesystem::path& checkpoint,
                    const std::filesystem::path& root = {},
                    const std::vector<std::string>& leftOut = {},
                    const std::string& contentTags = {});

// Called with the finished conversion, before it takes the destination's place: throws to keep
// the destination as it is.
using ConversionCheck = std::function<void(const std::filesystem::path& converted)>;

// Makes `destination`, a folder the user names, a model folder converted from `checkpoint`.
// The conversion is built in a temporary folder beside `destination`, checked by `check`, written
// to disk, and takes its place in one step. A destination that is there already is replaced only
// when it is an empty folder, or a folder an earlier conversion made that holds exactly what it
// wrote; anything else (a symbolic link, a file, a folder with other files) is refused naming what
// was found, and so is a destination where files appeared while the conversion ran. What
// interrupted runs left beside it is finished or rolled back first, as far as their records show
// it is theirs: a replaced model folder whose successor never arrived is put back. Throws
// ModelError naming the file at fault.
void convertCheckpointInto(const std::filesystem::path& checkpoint,
                           const std::filesystem::path& destination,
                           const ConversionCheck& check = {});

// Makes `destination`, a folder of the program's own cache, a model folder converted from
// `checkpoint` and returns it. Nothing is done when `destination` already holds a whole
// conversion of the checkpoint as it is now (its files' names, sizes and modification times);
// an earlier or damaged conversion there is replaced. The folder that holds the destination is
// opened as the caller names it (the user may have linked or mounted converted/ or a
// repository's folder); nothing below it is followed. With `root` (the download base), the
// conversion names the checkpoint by its place below it, so that the whole base may move. Runs
// under a lock shared by every process, so concurrent conversions never leave a half-written
// model folder; a run that waits for it says so. Where the lock cannot be made (a read-only
// base), an intact conversion is handed on without it. Holding the lock, a run first removes
// what conversions killed before their end left beside the destination and in it. The files
// `leftOut` of the folder are not part of the checkpoint: neither read nor copied.
// `contentTags`, what the caller knows of the files' content (their download records' entity
// tags), is kept with the fingerprint: two files of one size written within one tick of the file
// system's clock are told apart by it. Throws ModelError naming the file at fault.
std::filesystem::path convertCheckpointOnce(const std::filesystem::path& checkpoint,
                                            const std::filesystem::path& destination,
                                            const std::filesystem::path& root = {},
                                            const std::vector<std::string>& leftOut = {},
                                            const std::string& contentTags = {});

// The lock every process holds while it converts into, or releases the checkpoint of, the
// conversion `name` in `parent`; held for the object's life and gone with the process.
class ConversionLock {
public:
    // The lock, or nothing where the folder cannot be written (a read-only file system, or no
    // permission). Throws ModelError for any other failure.
    static std::optional<ConversionLock> take(const vevidocore::Folder& parent,
                                              std::string_view name);

private:
    explicit ConversionLock(vevidocore::UniqueFd file) : file_(std::move(file)) {}
    vevidocore::UniqueFd file_;  // closing it releases the lock
};

// What identifies the checkpoint as it is now: its folder and every file the conversion reads
// or copies, with size and modification time; without `withWeights`, all but the weights, and
// never the files `leftOut`. With `root`, a checkpoint below it is named by its place there
// rather than by its absolute path.
std::string checkpointFingerprint(const std::filesystem::path& checkpoint, bool withWeights = true,
                                  const std::filesystem::path& root = {},
                                  const std::vector<std::string>& leftOut = {});

// Throws ModelError unless the conversion in `destination` holds every tensor of `checkpoint`'s
// weights that a stage loads.
void requireEveryTensor(const std::filesystem::path& checkpoint,
                        const std::filesystem::path& destination);

// A small record kept in a conversion's folder: at most 64 KiB of it; empty when missing.
std::string readConversionRecord(const std::filesystem::path& folder, std::string_view name);
// Writes a record into the conversion `conversion` after it was made: on disk, whole, when the
// call returns, and named in the conversion's own record of what it holds. Throws ModelError.
void addToConversion(const vevidocore::Folder& conversion, std::string_view name,
                     const std::string& text);

// Removes the temporaries that writers killed while they added a record to the conversion `name`
// of `parent` left in it, where its records show it is the conversion's. For a caller that holds
// the conversion's lock.
void removeTemporariesOf(const vevidocore::Folder& parent, const std::string& name);
// The same for the conversion `destination`, under its lock, taken only where there is a
// temporary to remove and the base can be written.
void tidyConversion(const std::filesystem::path& destination);

}  // namespace ml

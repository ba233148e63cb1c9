#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vevidocore/UniqueFd.h"

namespace ml {

// Downloaded repositories and users' folders may hold a standard Whisper checkpoint (config.json,
// model.safetensors and the tokenizer files) instead of stage bundles. These helpers turn such a
// folder into a model folder, whole or not at all, and never touch the checkpoint.

// A checkpoint folder: config.json and model.safetensors, and no decoder bundle.
bool isCheckpointFolder(const std::filesystem::path& folder);
// A model folder: the decoder bundle is there.
bool isModelFolder(const std::filesystem::path& folder);
// A conversion that still holds every file it was written with, each at its size.
bool isWholeConversion(const std::filesystem::path& folder);
// A whole conversion that convertCheckpointOnce made of `checkpoint` as it is now.
bool isConversionOf(const std::filesystem::path& folder, const std::filesystem::path& checkpoint);

// Makes `destination`, a folder the user names, a model folder converted from `checkpoint`.
// The conversion is built in a temporary folder beside `destination`, written to disk, and takes
// its place in one step. A destination that is there already is replaced only when it is an
// empty folder, or a folder an earlier conversion made that holds exactly what it wrote; anything
// else (a symbolic link, a file, a folder with other files) is refused naming what was found,
// and so is a destination where files appeared while the conversion ran. What interrupted runs
// left beside it is finished or rolled back first: a replaced model folder whose successor never
// arrived is put back. Throws ModelError naming the file at fault.
void convertCheckpointInto(const std::filesystem::path& checkpoint,
                           const std::filesystem::path& destination);

// Makes `destination`, a folder of the program's own cache, a model folder converted from
// `checkpoint` and returns it. Nothing is done when `destination` already holds a whole
// conversion of the checkpoint as it is now (its files' names, sizes and modification times);
// whatever else is there, a damaged or an older conversion, is replaced. Runs under a lock shared
// by every process, so concurrent conversions never leave a half-written model folder. Throws
// ModelError naming the file at fault.
std::filesystem::path convertCheckpointOnce(const std::filesystem::path& checkpoint,
                                            const std::filesystem::path& destination);

// The lock every process holds while it converts into, or releases the checkpoint of, the
// conversion at `destination` (its parent folder is made first); held for the object's life and
// gone with the process.
class ConversionLock {
public:
    explicit ConversionLock(const std::filesystem::path& destination);
    ConversionLock(const ConversionLock&) = delete;
    ConversionLock& operator=(const ConversionLock&) = delete;

private:
    vevidocore::UniqueFd file_;  // closing it releases the lock
};

// What identifies the checkpoint as it is now: its folder and every file the conversion reads
// or copies, with size and modification time; without `withWeights`, all but the weights.
std::string checkpointFingerprint(const std::filesystem::path& checkpoint, bool withWeights = true);

// Throws ModelError unless the conversion in `destination` holds every tensor of `checkpoint`'s
// weights that a stage loads.
void requireEveryTensor(const std::filesystem::path& checkpoint,
                        const std::filesystem::path& destination);

// A small record kept in a conversion's folder: read (at most 64 KiB of it; empty when missing),
// and written so that it is on disk, whole, when the call returns.
std::string readConversionRecord(const std::filesystem::path& folder, std::string_view name);
void writeConversionRecord(const std::filesystem::path& folder, std::string_view name,
                           const std::string& text);
// Flushes a file, or a folder's list of names, to disk; throws ModelError when it cannot.
void syncToDisk(const std::filesystem::path& path);

}  // namespace ml

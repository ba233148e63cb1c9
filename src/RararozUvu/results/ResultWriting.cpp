/*
 * Formats transcripts as JSON, SRT and WebVTT and writes them to disk. Each writer builds the full
 * text inside a lambda given to writeFile, which stores it through writeAtomically. writeFile
 * returns the file's URL on success, or the caught exception as a failed Result. writeAtomically
 * creates a fresh temporary in the target's folder and registers it for removal on a signal. It
 * then writes, sets the mode, syncs, closes and renames the temporary over the target, and on
 * failure removes the temporary only if the name still stands for the same file. The SRT and VTT
 * writers reject non-finite times before formatting and emit one cue per word wherever a segment
 * has words.
 */
#include "rararozuvu/results/ResultWriting.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "vevidocore/JSONReading.h"
#include "vevidocore/OwnedFiles.h"
#include "vevidocore/TemporaryPaths.h"
#include "vevidocore/UniqueFd.h"

namespace rararozuvu {

namespace fs = std::filesystem;

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours,
                                      std::string_view decimalMarker) const {
    // Whole parts of times far beyond any recording would not fit an int; write() refuses
    // non-finite times, and this keeps every conversion defined.
    const float clamped = std::clamp(seconds, -1.0e9f, 1.0e9f);
    // Worked example: 3725.5 s gives hours 1; fmod(3725.5, 3600) = 125.5, which gives minutes 2;
    // fmod(3725.5, 60) = 5.5, which gives seconds 5; the fractional 0.5 gives 500 ms. The result
    // is "01:02:05,500" with a comma marker.
    const auto hours = static_cast<long long>(clamped / 3600.0f);
    const auto minutes = static_cast<long long>(std::fmod(clamped, 3600.0f) / 60.0f);
    const auto wholeSeconds = static_cast<long long>(std::fmod(clamped, 60.0f));
    const auto milliseconds = static_cast<long long>((clamped - std::floor(clamped)) * 1000.0f);
    // SRT always asks for hours; VTT shows them only from one hour on.
    if (alwaysIncludeHours || hours >= 1) {
        return fmt::format("{:02d}:{:02d}:{:02d}{}{:03d}", hours, minutes, wholeSeconds,
                           decimalMarker, milliseconds);
    }
    return fmt::format("{:02d}:{:02d}{}{:03d}", minutes, wholeSeconds, decimalMarker, milliseconds);
}

std::string ResultWriting::formatSegment(std::int64_t index, float start, float end,
                                         std::string_view text) const {
    // One SRT block: the number, the time range with comma markers, the text, and a blank line.
    return fmt::format("{}\n{} --> {}\n{}\n\n", index, formatTime(start, true, ","),
                       formatTime(end, true, ","), text);
}

std::string ResultWriting::formatTiming(float start, float end, std::string_view text) const {
    // A VTT cue has no number and uses a dot marker.
    return fmt::format("{} --> {}\n{}\n\n", formatTime(start, false, "."),
                       formatTime(end, false, "."), text);
}

namespace resultwriting {

namespace {

[[noreturn]] void failWriting(const fs::path& path, int error) {
    // The errno value is carried in the generic category, so the message and code match the
    // failing system call.
    throw fs::filesystem_error("cannot write transcript", path,
                               std::error_code(error, std::generic_category()));
}

}  // namespace

void writeAtomically(const std::string& path, std::string_view contents) {
    const fs::path target(path);
    // A bare file name is written into the current directory.
    const fs::path folderPath = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!fs::is_directory(folderPath)) {
        // A missing folder fails before anything is created.
        failWriting(folderPath, ENOENT);
    }
    const std::string name = target.filename().string();
    std::optional<vevidocore::Folder> folder;
    std::string temporary;
    vevidocore::UniqueFd file;
    try {
        // The temporary, the rename and the removal all go through this folder's descriptor, so
        // they act on the same directory.
        folder = vevidocore::Folder::open(folderPath);
        // Registered as it is made, so that a program ended by a signal removes it.
        const vevidocore::TemporaryPaths::Registration registration =
            vevidocore::TemporaryPaths::createOpened([&] {
                // The temporary name does not grow with the target's: a target name near the
                // file system's limit must still have room for its temporary twin.
                auto [fresh, fd] = folder->createFresh(".quillora-");
                temporary = fresh;
                // A close-on-exec duplicate goes to the registration, and `file` keeps the
                // original for writing; the two are closed separately.
                vevidocore::UniqueFd held(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
                file = std::move(fd);
                return vevidocore::TemporaryPaths::Made{folder->duplicate(), fresh, std::nullopt,
                                                        std::move(held)};
            });
        // What the temporary is once written: after its descriptor is closed, the name goes
        // only while it still stands for that.
        std::optional<vevidocore::FileIdentity> written;
        try {
            vevidocore::writeAll(file.get(), contents, target);
            // A transcript is an ordinary document.
            if (::fchmod(file.get(), 0644) != 0) {
                failWriting(target, errno);
            }
            vevidocore::syncFile(file.get(), target);
            struct stat status {};
            if (::fstat(file.get(), &status) != 0) {
                failWriting(target, errno);
            }
            written = vevidocore::FileIdentity::of(status);
            // The descriptor is released before closing, so UniqueFd does not close it again; a
            // failing close is treated as a failed write.
            if (::close(file.release()) != 0) {
                failWriting(target, errno);
            }
            // Within one directory, renameat replaces any existing target in a single step, so
            // readers see either the old file or the complete new one.
            if (::renameat(folder->fd(), temporary.c_str(), folder->fd(), name.c_str()) != 0) {
                failWriting(target, errno);
            }
        } catch (...) {
            struct stat status {};
            // While the descriptor is still open, its identity is read now; after close, the
            // identity recorded above is used. Without either, the temporary is left in place
            // rather than removing a name that may no longer be ours.
            if (file && ::fstat(file.get(), &status) == 0) {
                written = vevidocore::FileIdentity::of(status);
            }
            if (written) {
                folder->remove(temporary, *written);
            }
            throw;
        }
    } catch (const vevidocore::FolderError& e) {
        // Folder errors are reported against the target; an error without a code becomes io_error.
        throw fs::filesystem_error("cannot write transcript", target,
                                   e.code() ? e.code() : std::make_error_code(std::errc::io_error));
    }
}

std::string fileURL(const std::string& path) {
    // The path is made absolute and normalised first. Every byte outside the unreserved and
    // sub-delimiter characters, ':', '@' and '/' is percent-encoded in uppercase hex, byte by
    // byte; a space becomes %20, and each byte of a multi-byte UTF-8 character is encoded
    // separately.
    const std::string absolute = fs::absolute(fs::path(path)).lexically_normal().string();
    std::string url = "file://";
    for (unsigned char c : absolute) {
        const bool plain = std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' ||
                           c == '~' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
                           c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
                           c == ':' || c == '@';
        url += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    return url;
}

}  // namespace resultwriting

namespace {

std::string filePath(const std::string& outputDir, const std::string& to,
                     std::string_view extension) {
    // The extension is appended to `to` before joining; an absolute `to` replaces outputDir, by
    // the rules of path's operator/.
    return (fs::path(outputDir) / (to + std::string(extension))).string();
}

// Cue times must be numbers a subtitle can show.
void requireFiniteTimes(const std::vector<TranscriptionSegment>& segments) {
    for (const TranscriptionSegment& segment : segments) {
        // Word times are checked as well, since word cues are built from them; the error names the
        // segment's id.
        bool finite = std::isfinite(segment.start) && std::isfinite(segment.end);
        if (segment.words) {
            for (const WordTiming& word : *segment.words) {
                finite = finite && std::isfinite(word.start) && std::isfinite(word.end);
            }
        }
        if (!finite) {
            throw std::invalid_argument(
                fmt::format("segment {} has a time that is not a finite number", segment.id));
        }
    }
}

// One cue per word of a segment with words, else one per segment.
template <class Cue>
std::string cues(const std::vector<TranscriptionSegment>& segments, Cue&& cue) {
    std::string text;
    for (const TranscriptionSegment& segment : segments) {
        // A segment with an empty word list falls back to one cue for the whole segment.
        if (segment.words && !segment.words->empty()) {
            for (const WordTiming& word : *segment.words)
                text += cue(word.start, word.end, word.word);
        } else {
            text += cue(segment.start, segment.end, segment.text);
        }
    }
    return text;
}

template <class Body>
Result<std::string> writeFile(const std::string& path, Body&& body) {
    try {
        // The body runs inside the try, so its own throws, such as non-finite times or encoding
        // errors, also become a failed Result; the URL is built only after the write succeeds.
        resultwriting::writeAtomically(path, body());
        return Result<std::string>::success(resultwriting::fileURL(path));
    } catch (...) {
        return Result<std::string>::currentFailure();
    }
}

}  // namespace

Result<std::string> WriteJSON::write(const TranscriptionResult& result, const std::string& to,
                                     const Options&) {
    return writeFile(filePath(outputDir(), to, ".json"), [&] {
        vevidocore::json::Document document;
        // The compact JSON is parsed back and written out again with two-space indentation.
        const std::string compact = result.toJson();
        (void)vevidocore::json::parse(document, compact);
        vevidocore::json::StringBuffer buffer;
        vevidocore::json::PrettyWriter<> writer(buffer);
        writer.SetIndent(' ', 2);
        document.Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    });
}

Result<std::string> WriteSRT::write(const TranscriptionResult& result, const std::string& to,
                                    const Options&) {
    return writeFile(filePath(outputDir(), to, ".srt"), [&] {
        const std::vector<TranscriptionSegment> segments = result.segments();
        requireFiniteTimes(segments);
        // Numbers start at 1 and count cues, so with word timings each word gets its own number.
        std::int64_t index = 1;
        return cues(segments, [&](float start, float end, const std::string& text) {
            return formatSegment(index++, start, end, text);
        });
    });
}

Result<std::string> WriteVTT::write(const TranscriptionResult& result, const std::string& to,
                                    const Options&) {
    return writeFile(filePath(outputDir(), to, ".vtt"), [&] {
        const std::vector<TranscriptionSegment> segments = result.segments();
        requireFiniteTimes(segments);
        // A WebVTT file begins with the WEBVTT line and a blank line before the first cue.
        return "WEBVTT\n\n" + cues(segments, [&](float start, float end, const std::string& text) {
                   return formatTiming(start, end, text);
               });
    });
}

}  // namespace rararozuvu

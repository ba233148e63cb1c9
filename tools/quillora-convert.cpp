// quillora-convert <checkpoint folder> <output model folder>
//
// Builds the model folder the speech library loads (MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc,
// TextDecoder.mlmodelc and the tokenizer files) from a Whisper checkpoint folder.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

#include "SignalEnding.h"
#include "StandardStreams.h"
#include "ml/whisper/CheckpointConversion.h"
#include "rararozuvu/models/ModelUtilities.h"
#include "vevidocore/PrintableText.h"

int main(int argc, char** argv) {
    const std::optional<tools::ClosedStreams> closed = tools::reopenClosedStreams();
    if (!closed)
        return 1;
    const tools::SignalEnding signalEnding;
    ::signal(SIGPIPE, SIG_IGN);
    if (argc != 3 || std::string_view(argv[1]) == "--help") {
        std::fprintf(stderr, "usage: quillora-convert <checkpoint folder> <output model folder>\n");
        return argc == 2 ? 0 : 2;
    }
    try {
        // The tokenizer files the model folder gets must load as the model's load will load them.
        ml::convertCheckpointInto(argv[1], argv[2], [](const std::filesystem::path& converted) {
            rararozuvu::ModelUtilities::requireLoadableTokenizer(converted);
        });
    } catch (const std::exception& e) {
        // The message may quote the checkpoint's own text: shown with its controls escaped.
        std::fprintf(stderr, "quillora-convert: %s\n", vevidocore::printable(e.what()).c_str());
        return 1;
    }
    // The conversion is done; a report that cannot be written still makes the run a failure, as
    // whoever reads it would otherwise take silence for success.
    std::printf("wrote %s\n", vevidocore::printable(argv[2]).c_str());
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!written || closed->output) {
        std::fprintf(stderr, "quillora-convert: cannot write to standard output: %s\n",
                     std::strerror(written ? EBADF : errno));
        return 1;
    }
    return 0;
}

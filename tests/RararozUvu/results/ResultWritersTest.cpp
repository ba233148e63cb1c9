/*
 * Tests the transcript writers: SRT and VTT time formats, cue layout, a JSON round trip, failures
 * returned as Result values that leave no file, replacing a link at the target name, and cleanup
 * after a signal. The signal test forks a child that writes a large string on a thread. The child
 * waits until a ".quillora-" temporary has bytes, then sends itself SIGTERM. The parent checks
 * that the child died by that signal and that no temporary remains.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../../tools/SignalEnding.h"
#include "../../Quillora/support/WaitFor.h"
#include "../PipelineFixtures.h"
#include "rararozuvu/results/ResultWriting.h"

namespace rararozuvu {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets only times, text and words; every other field keeps its default.
TranscriptionSegment segment(float start, float end, std::string text,
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
    TranscriptionSegment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.words = std::move(words);
    return s;
}

// Fixed text, language and a seek time of 1.5, so the JSON round trip can compare them.
TranscriptionResult resultWith(std::vector<TranscriptionSegment> segments) {
    return TranscriptionResult(" Hi there", std::move(segments), "en", TranscriptionTimings{},
                               1.5f);
}

// The second argument forces the hours field. Without it, 75.5 s gives 01:15.500, but 3725.5 s (1
// h 2 min 5.5 s) still needs hours. 2.3f is stored just below 2.3, so truncation gives 299 ms.
TEST(ResultWriters, FormatTimes) {
    const WriteSRT writer("/nowhere");
    const struct {
        float seconds;
        const char* srt;
        const char* vtt;
    } cases[] = {
        {0.0f, "00:00:00,000", "00:00.000"},
        {75.5f, "00:01:15,500", "01:15.500"},
        {3725.5f, "01:02:05,500", "01:02:05.500"},
        {2.3f, "00:00:02,299", "00:02.299"},  // milliseconds are truncated
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writer.formatTime(c.seconds, true, ","), c.srt);
        EXPECT_EQ(writer.formatTime(c.seconds, false, "."), c.vtt);
    }
}

// Segments with a non-empty words list get one cue per word. An empty list (first segment) or none
// (third) gives one cue for the segment. SRT numbers all cues 1 to 5 in a row.
TEST(ResultWriters, WriteExactCuesPerSegmentOrPerWord) {
    const testing::ScratchFolder folder;
    const std::vector<WordTiming> words{{" One", {1}, 3.0f, 3.5f, 0.9f},
                                        {" two", {2}, 3.5f, 4.0f, 0.9f},
                                        {" three", {3}, 4.0f, 4.25f, 0.9f}};
    const TranscriptionResult result =
        resultWith({segment(0.0f, 2.5f, " Hi", std::vector<WordTiming>{}),
                    segment(3.0f, 4.25f, " One two three", words), segment(5.0f, 6.0f, " Bye")});

    WriteSRT srt(folder.path().string());
    const Result<std::string> srtURL = srt.write(result, "talk");
    ASSERT_TRUE(srtURL.isSuccess()) << srtURL.errorDescription();
    EXPECT_EQ(srtURL.get(), "file://" + (folder.path() / "talk.srt").string());
    EXPECT_EQ(readFile(folder.path() / "talk.srt"),
              "1\n00:00:00,000 --> 00:00:02,500\n Hi\n\n"
              "2\n00:00:03,000 --> 00:00:03,500\n One\n\n"
              "3\n00:00:03,500 --> 00:00:04,000\n two\n\n"
              "4\n00:00:04,000 --> 00:00:04,250\n three\n\n"
              "5\n00:00:05,000 --> 00:00:06,000\n Bye\n\n");

    WriteVTT vtt(folder.path().string());
    ASSERT_TRUE(vtt.write(result, "talk").isSuccess());
    EXPECT_EQ(readFile(folder.path() / "talk.vtt"),
              "WEBVTT\n\n"
              "00:00.000 --> 00:02.500\n Hi\n\n"
              "00:03.000 --> 00:03.500\n One\n\n"
              "00:03.500 --> 00:04.000\n two\n\n"
              "00:04.000 --> 00:04.250\n three\n\n"
              "00:05.000 --> 00:06.000\n Bye\n\n");

    // With no segments, SRT writes an empty file and VTT writes only its header.
    const TranscriptionResult empty = resultWith({});
    ASSERT_TRUE(srt.write(empty, "empty").isSuccess());
    ASSERT_TRUE(vtt.write(empty, "empty").isSuccess());
    EXPECT_EQ(readFile(folder.path() / "empty.srt"), "");
    EXPECT_EQ(readFile(folder.path() / "empty.vtt"), "WEBVTT\n\n");
}

TEST(ResultWriters, JsonReadsBackAsTheResult) {
    const testing::ScratchFolder folder;
    const TranscriptionResult result = resultWith({segment(0.0f, 2.5f, " Hi")});
    WriteJSON json(folder.path().string());
    const Result<std::string> url = json.write(result, "talk");
    ASSERT_TRUE(url.isSuccess()) << url.errorDescription();
    const std::string text = readFile(folder.path() / "talk.json");
    // The JSON is indented by two spaces, as this search for a newline plus two spaces shows.
    EXPECT_NE(text.find("\n  \"text\": \" Hi there\""), std::string::npos) << text;
    const auto back = TranscriptionResult::fromJson(text);
    EXPECT_EQ(back->text(), " Hi there");
    EXPECT_EQ(back->segments(), result.segments());
    EXPECT_EQ(back->seekTime(), 1.5f);
}

// Three kinds of failure: a folder that does not exist, an infinite compression ratio that JSON
// cannot encode, and a NaN start time in SRT. None may leave a file behind.
TEST(ResultWriters, FailuresAreValuesAndLeaveNoFile) {
    const testing::ScratchFolder folder;
    const TranscriptionResult fine = resultWith({segment(0.0f, 1.0f, " x")});
    const std::string missing = (folder.path() / "missing").string();
    EXPECT_TRUE(WriteSRT(missing).write(fine, "a").isFailure());
    EXPECT_TRUE(WriteVTT(missing).write(fine, "a").isFailure());
    EXPECT_TRUE(WriteJSON(missing).write(fine, "a").isFailure());

    TranscriptionSegment broken = segment(0.0f, 1.0f, " x");
    broken.compressionRatio = std::numeric_limits<float>::infinity();
    const TranscriptionResult unencodable = resultWith({broken});
    EXPECT_TRUE(WriteJSON(folder.path().string()).write(unencodable, "a").isFailure());
    const TranscriptionResult untimed = resultWith({segment(std::nanf(""), 1.0f, " x")});
    EXPECT_TRUE(WriteSRT(folder.path().string()).write(untimed, "a").isFailure());
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

// A link at the transcript's name is replaced by the transcript, never written through, and the
// temporary it was written under does not stay behind.
TEST(ResultWriters, ALinkAtTheNameIsReplacedNotWrittenThrough) {
    const testing::ScratchFolder folder;
    const testing::ScratchFolder elsewhere;
    const fs::path mine = elsewhere.path() / "notes.srt";
    std::ofstream(mine, std::ios::binary) << "mine";
    fs::create_symlink(mine, folder.path() / "a.srt");
    const TranscriptionResult fine = resultWith({segment(0.0f, 1.0f, " x")});
    ASSERT_FALSE(WriteSRT(folder.path().string()).write(fine, "a").isFailure());
    EXPECT_EQ(readFile(mine), "mine");
    EXPECT_FALSE(fs::is_symlink(folder.path() / "a.srt"));
    EXPECT_NE(readFile(folder.path() / "a.srt").find("x"), std::string::npos);
    // Exactly one entry remains, so the temporary used for the write was removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

// A program ended by a signal while a transcript is being written leaves no temporary of it in
// the output folder: the write under way changes the temporary's size and time while it is
// removed, which must not pass it for another file.
TEST(ResultWriters, ASignalDuringAWriteLeavesNoTemporary) {
    // Temporaries are recognised by the ".quillora-" prefix of their names.
    const testing::ScratchFolder folder;
    const auto temporaries = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            if (entry.path().filename().string().starts_with(".quillora-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    };
    // Where the signal lands varies from run to run, so the test is repeated five times.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const tools::SignalEnding ending;
            // Large enough that the signal lands while it is written.
            std::thread writer([&] {
                try {
                    resultwriting::writeAtomically(folder.file("a.txt"),
                                                   std::string(std::size_t{256} << 20, 'x'));
                } catch (...) {
                }
            });
            // Signals only once a temporary exists and has bytes, so the write is certain to be
            // under way. The error_code form keeps a file that vanishes between listing and sizing
            // from throwing.
            quillora::testing::waitFor([&] {
                const std::vector<fs::path> found = temporaries();
                std::error_code ec;
                return !found.empty() && fs::file_size(found.front(), ec) > 0;
            });
            ::kill(::getpid(), SIGTERM);
            writer.join();
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(temporaries(), std::vector<fs::path>());
        std::error_code ignored;
        // a.txt may not exist; errors are ignored so that every round starts from an empty folder.
        fs::remove(folder.path() / "a.txt", ignored);
    }
}

}  // namespace
}  // namespace rararozuvu

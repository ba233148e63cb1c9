#pragma once

// What an X selection (the clipboard, or PRIMARY) holds, read from its owner on a thread and an X
// connection of its own, so that the application never waits for another program. Private to
// the application.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillora::detail {

// Each format under Qt's name for it (the X target's name, "text/plain" for the text), with its
// bytes: what QMimeData::setData() takes to offer it again.
using SelectionData = std::vector<std::pair<QString, QByteArray>>;

// What a selection held: its data. A format its owner offered without giving it (not answered
// in time, refused, or not bytes) is not in it.
struct SelectionContents {
    SelectionData formats;
};

// Targets that belong to the selection protocol, or that name a server resource or a fact about
// the owner, rather than data: never asked, never offered again. Asking them would make the owner
// act (DELETE, INSERT_SELECTION), or wait on owners that never answer them (MULTIPLE).
bool isProtocolTarget(std::string_view target);

// Reads only the data an owner offers (texts, pictures, a program's own formats). A format the
// owner does not answer in time is left out, and only that one. The owner may be this very
// process: its main thread answers while it waits.
class SelectionReader : public QObject {
    Q_OBJECT
public:
    enum class Selection { clipboard, primary };

    // How long the owner may take to answer for one format (a large picture takes a while).
    static constexpr std::chrono::milliseconds defaultAnswerWait{2000};
    // A selection followed and never taken is followed no more after this long.
    static constexpr std::chrono::minutes followFor{10};

    // Nothing without an X server, or without its XFixes extension, which tells of each change.
    static std::unique_ptr<SelectionReader> open(
        std::chrono::milliseconds answerWait = defaultAnswerWait);
    ~SelectionReader() override;
    SelectionReader(const SelectionReader&) = delete;
    SelectionReader& operator=(const SelectionReader&) = delete;

    // Reads the selection now, and again each time it changes until take().
    void follow(Selection selection);
    // Nothing is likely to be taken after all: the selection is read no more, and what was read
    // of it is let go. A take() that comes later still reads it.
    void stopFollowing(Selection selection);
    // What the selection holds now, to `done` on the main thread: at once when the last reading
    // is still what it holds, else once it has been read again. Ends the following.
    void take(Selection selection, std::function<void(SelectionContents)> done);
    // The window whose requests the owner answers.
    unsigned long window() const;

    // What the reading thread is told to do with a selection.
    enum class Order { follow, take, stop };
    struct Shared;
    explicit SelectionReader(std::unique_ptr<Shared> shared);

private:
    void send(Selection selection, Order order, std::uint64_t ticket);
    void wake();
    void deliver(std::uint64_t ticket, SelectionContents contents);

    std::unique_ptr<Shared> shared_;
    std::uint64_t nextTicket_ = 0;
    std::map<std::uint64_t, std::function<void(SelectionContents)>> takers_;
    // Last: joined before what it reports to goes.
    std::jthread thread_;
};

}  // namespace quillora::detail

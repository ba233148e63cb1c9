#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QClipboard>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

class QMimeData;
class QSocketNotifier;
struct _XDisplay;
struct xcb_connection_t;
struct xcb_selection_request_event_t;

namespace quillora::detail {
class ClientProcesses;
struct Claim;
class KeyLog;
class SelectionReader;
struct FocusedWindow;
struct Paste;
struct UserPaste;
}  // namespace quillora::detail

namespace quillora {

// Types text into the focused window of another application the way a user would paste it: the
// text goes on the X clipboard, the window's paste keystroke is sent through XTest, and once the
// window has fetched the text the clipboard gets back what it held before, in every format it
// offered. A window that never asks (it had no text field in front) gets the fallback's time.
//
// The keystroke follows the window (its WM_CLASS): Control+V in most, Control+Shift+V in
// terminal emulators (where Control+V is quoted-insert), Shift+Insert in xterm and rxvt, which
// paste the PRIMARY selection: there the text goes on PRIMARY too, and PRIMARY is put back alike.
// Where the layout has no key for the keystroke's letter, another group's key or a key mapped for
// the moment types it; where nothing can type it, the text stays on the clipboard for the user
// and keystrokeUnavailable() says so.
//
// A dictation is set apart by a blank from the text before the caret, none at the start of a
// field or a line or after a blank. What stands there is what the window tells the desktop's
// accessibility bus (GTK windows, Qt ones with accessibility on), asked by aim() on a thread of
// its own, or else what we followed: our own pastes there (not one whose text went to no window),
// and the keys the user typed since the window took focus (nothing once the caret may have gone
// elsewhere: a shortcut, a caret key, a click). Where neither tells, no blank.
//
// The clipboard is read on a thread and an X connection of its own, only its data (never the
// selection protocol's targets), from prepare() on and again whenever it changes before the paste:
// its owner has the time the user speaks to answer, so that a slow one does not keep the text
// waiting, and a format it leaves unanswered is left out. Our text is marked so that clipboard
// managers do not keep it ("org.nspasteboard.TransientType" and "x-kde-passwordManagerHint" =
// "secret"). The user's clipboard is never lost to it: a second paste before the restore keeps the
// first snapshot, a paste while the clipboard holds what we put back takes that snapshot again (not
// a reading of our own copy of it), and the restore only happens while the clipboard still holds
// our text, so a copy made in between stays. Only a fetch by the program whose window we pasted
// into counts as the paste (through any of its connections to the server: the server tells which
// process each belongs to): a clipboard manager that fetches every new text does not. A window of
// this very process is handed the text by Qt without any request: its reading the text after our
// keystroke counts instead. Each paste has a number, and the end of a window's request restores
// only after the paste it was for, never after a later one. A paste waits for the window to fetch
// the one before it, which would else get the newer text, up to the restore's fallback; the texts
// for the same window that come meanwhile are joined into one paste, and the clipboard comes back
// once, after the last.
//
// A text goes only to the window that was in front when it came: one that waited, and finds
// another window in front by the time it may go, is typed nowhere and handed to textKept().
//
// Each window we pasted into gets the text of its own keystroke, however late it asks, and what
// may be that request never gets the user's clipboard; only a request known to be the user's own
// does, also while our text stands in for it (answered from what goes back). Programs ask their
// own ways (PasteRequests): a request that names the time of one of our keystrokes (which lies
// between the server's times taken just before and just after it) is for that keystroke, whoever
// asks; one that names the time of a paste key the user pressed (the key log sees the user's keys
// with their times) is the user's own. Any other (no time, as Tk and Chromium ask; a later time,
// the last event a busy Qt program handled) is taken for its program's oldest keystroke still to
// be fetched (a window fetches in the order of its keys), through whichever of the program's
// connections it comes, or a process it runs to read the clipboard while its window is in front;
// that program's requests get the user's clipboard only once none of ours is outstanding, and
// where the user pressed a paste key there too, the request after the one that took the text is
// refused rather than answered with the user's clipboard. Where the program has texts to fetch in
// two windows, or a newer text of ours whose window's program is not known is on the clipboard,
// such a request gets neither: the texts go to textKept(). Another program's request while the
// window of a text waiting is in front may be a helper's of that window, and gets the text, unless
// it is a clipboard manager's. A window that has not fetched its text within the fetch bound has
// it no more (textKept() has it): a request stamped with the time of that keystroke is refused
// from then on, so that a window that comes back to life does not paste the user's clipboard for a
// keystroke of ours. So are its program's first request that names no keystroke and the formats
// asked in the second after it (a target asked again is the next keystroke's), while the clipboard
// holds our text or what we put back: a copy the user has made since is theirs. A window whose
// program was closed or killed before it fetched its text never will: its texts are kept then, and
// the program the server gives the same client number next is not taken for it.
//
// While the clipboard holds our text or what we put back, a target that neither offers (a format
// the clipboard's owner offered but never gave, or one it never offered) is refused, so that the
// asking window takes another.
//
// Main thread only (it uses QClipboard).
class TextInserter : public QObject, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // How long the clipboard waits for the window to fetch the text: a busy application or one
    // across a slow network takes seconds.
    static constexpr std::chrono::milliseconds defaultRestoreFallback{5000};
    // The last resort for a window that never fetches its text: past this long after the
    // keystroke (or the fallback, when that is longer) a window no longer gets it. Well beyond
    // the seconds a frozen editor, a loaded browser tab or a remote desktop takes to ask; by then
    // the user has been told that the text was not typed, has likely moved on, and the text
    // would land where it no longer belongs.
    static constexpr std::chrono::milliseconds defaultFetchBound{30000};
    // A dictation pasted into the window that took the previous one at most this long ago, or
    // where the user typed at most this long ago, continues the user's text there.
    static constexpr std::chrono::seconds continuationWindow{60};
    static constexpr const char* transientType = "org.nspasteboard.TransientType";
    static constexpr const char* passwordManagerHintType = "x-kde-passwordManagerHint";

    enum class PasteKeys { controlV, controlShiftV, shiftInsert };

    explicit TextInserter(std::chrono::milliseconds restoreFallback = defaultRestoreFallback,
                          std::chrono::milliseconds fetchBound = defaultFetchBound,
                          QObject* parent = nullptr);
    // Puts the clipboard back at once when a restore is pending.
    ~TextInserter() override;

    // A text is likely to come soon: the clipboard is read from now on, until the paste.
    void prepare();
    // No text comes after all (a tap of the key, silence, a failed transcription): the clipboard
    // is followed no more and what was read of it is let go, unless a paste still waits for it.
    void standDown();
    // The text is likely to go to the window in front: what stands before its caret is asked now.
    void aim();
    // Returns at once; the paste follows within a turn or two of the event loop, or once the
    // clipboard has been read. Without an X server the text simply stays on the clipboard until
    // the restore.
    void insert(const QString& text);

    // From insert() until the clipboard has been put back (or left to a newer copy).
    bool restorePending() const {
        return !waiting_.empty() || clipboard_.snapshot.has_value() ||
               primary_.snapshot.has_value() || spareKey_ != 0;
    }

    // For tests, as if the event loop came late to what follows a window's fetch: from now on
    // the end of each transfer is held back, until releaseTransferEnds() hands them on in order
    // (and holds no more).
    void holdTransferEnds() { holdTransferEnds_ = true; }
    std::size_t heldTransferEnds() const { return heldTransferEnds_.size(); }
    void releaseTransferEnds();

    // The keystroke that pastes in a window of this WM_CLASS (its instance and class names).
    static PasteKeys pasteKeysFor(const QString& instance, const QString& className);
    // What goes between a text pasted earlier and the next one at the same place: a blank, or
    // nothing when either side already has white space there, when the next text begins with
    // punctuation that closes the previous one, or when the script at the seam is written
    // without blanks (Chinese, Japanese, Thai...).
    static QString separator(const QString& previous, const QString& next);

Q_SIGNALS:
    // No keystroke could paste the text: it was left on the clipboard, for the user to paste.
    void keystrokeUnavailable();
    // A text that was typed nowhere: the window it came for was no longer in front by the time
    // it could go, or never fetched it.
    void textKept(const QString& text);

private:
    // What a selection held: each format with its data.
    using Snapshot = std::vector<std::pair<QString, QByteArray>>;

    // One X selection while our text is on it.
    struct Selection {
        QClipboard::Mode mode;
        const char* name;  // of the selection's atom
        uint32_t atom = 0;
        std::optional<Snapshot> snapshot;  // present while a restore is pending
        const QMimeData* ours = nullptr;   // compared, never dereferenced
        std::uint64_t oursNumber = 0;      // the paste whose text `ours` is
        unsigned long ownerWindow = 0;
        std::optional<Snapshot> fresh;  // what it holds now, read for the paste waiting
        bool reading = false;           // `fresh` is on its way
        // What went back on it (compared, never dereferenced), and the snapshot it was made of.
        const QMimeData* restored = nullptr;
        Snapshot restoredSnapshot;
        // The targets that what we put on it (our text, or what went back) offers.
        std::vector<uint32_t> offered;
    };

    // A text that waits for its paste, and the window that was in front when it came (0: none
    // could be told, and it goes wherever the focus is).
    struct Waiting {
        QString text;
        unsigned long window = 0;
    };

    // What stands before the caret of a window, as far as we can tell.
    struct WindowText {
        // What it said before our last paste into the window, for when that text goes to the
        // window no more (given up, or past the bound).
        struct Undo {
            std::uint64_t paste = 0;    // 0: none
            std::uint64_t version = 0;  // right after the paste; any change since is newer
            QString end;
            bool known = false;
            std::uint64_t pasteBefore = 0;  // the paste of ours that `end` came from, if any
        };
        unsigned long window = 0;
        QString end;                               // only the end of it
        std::chrono::steady_clock::time_point at;  // when it last changed
        bool known = false;  // false until told, and again once the caret may have gone elsewhere
        std::uint64_t version = 0;  // counts the changes
        Undo undo;
    };

    // A request of the window for our text: answered once the owner wrote the property.
    struct Transfer {
        uint32_t requestor = 0;
        uint32_t property = 0;
    };
    struct WatchDeleter {
        void operator()(xcb_connection_t* connection) const noexcept;
    };

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    static Snapshot takeSnapshot(QClipboard::Mode mode);
    bool holds(const Selection& selection, const QMimeData* data) const;
    bool holdsOurs(const Selection& selection) const;
    // Whether the selection still holds what we put back.
    bool holdsRestored(const Selection& selection) const;
    // Has Qt's window tell the server's time; returns the touch's number.
    std::uint64_t touchClock();
    // The server's time of the next touch came.
    void clockTicked(uint32_t time);
    // Answers or refuses the request here where Qt would not answer it as it should; whether it
    // did.
    bool selectionRequested(const xcb_selection_request_event_t& request);
    // Whether what the selection holds is known for the paste; else it is being read, and the
    // paste is tried again once it is.
    bool readyToHold(Selection& selection);
    void hold(Selection& selection, const QString& text);
    void putBack(Selection& selection);
    // Pastes the text waiting once the server's time is known, the clipboard has been read and
    // the window's caret asked.
    void tryPaste();
    void paste(const detail::FocusedWindow& target, PasteKeys keys);
    // The window has not fetched the last paste in the fallback's time.
    void fallbackReached();
    void restore();
    // Our text of paste `number` was read in this process.
    void textRead(std::uint64_t number);
    // The X client of our own windows, whose pastes Qt hands over without a request.
    uint32_t ownClient() const;
    Selection* selectionOf(uint32_t atom);
    // The targets Qt offers for the data.
    std::vector<uint32_t> offeredTargets(const QMimeData& data);
    uint32_t atom(const QString& name);
    // The keystroke of ours the request belongs to, if any, and what it gets (the pastes whose
    // texts it leaves to no window are given up on the way).
    detail::Claim claim(const xcb_selection_request_event_t& request, const Selection& selection);
    detail::Paste* pasteOf(std::uint64_t number);
    // The process of the connection that made the window; 0 when the server does not tell.
    long long processOf(uint32_t window);
    // Answers a request for the text of `paste` that Qt cannot answer (the clipboard holds
    // something else now), or refuses it when `paste` is null; whether the text went.
    bool answer(const xcb_selection_request_event_t& request, const detail::Paste* paste);
    // Answers a request from `formats` (the snapshot that goes back, for the user's own paste
    // while our text is on the selection), or refuses it where they have nothing for it; whether
    // a text went.
    bool answerFrom(const xcb_selection_request_event_t& request, const Snapshot& formats);
    // Writes `data` (of `type`, in items of `format` bits) into the requestor's property and
    // tells it so; refuses the request when there is none, or more than one request carries.
    // Whether it was written.
    bool reply(const xcb_selection_request_event_t& request, std::optional<QByteArray> data,
               uint32_t type, uint8_t format = 8);
    // The window fetched the text of the claim's paste from us, not from Qt.
    void fetchedLate(const detail::Claim& claimed);
    // The last paste needs its window's fetch no more: the text waiting may go.
    void fetchEnded();
    // The window of the claim's paste has its text, as far as the claim tells.
    void forget(const detail::Claim& claimed);
    // The window of `paste` gets its text no more: the text, for textKept().
    QString expire(detail::Paste& paste);
    // What we know of the text in the window of `paste` goes back to what it was before it,
    // unless something changed it since.
    void undoPaste(const detail::Paste& paste);
    // Whether a window we pasted into has yet to fetch its text from the selection.
    bool fetchAwaitedOn(const Selection& selection) const;
    // Gives up the pastes whose windows did not fetch them within the bound.
    void expirePastes();
    // Forgets the pastes fetched or expired whose late requests need telling apart no more.
    void dropStalePastes(std::chrono::steady_clock::time_point now);
    // Lets go of the empty clipboards nothing needs any more, then hands `kept` to textKept().
    void letGo(const std::vector<QString>& kept = {});
    std::chrono::milliseconds fetchBound() const;
    // Lets go of an empty clipboard we kept owning only to answer late windows from.
    void releaseEmptyClipboard(Selection& selection);
    // A transfer of paste `number` ended: the clipboard goes back, unless a later paste holds it.
    void transferEnded(std::uint64_t number);
    bool isTextTarget(uint32_t target) const;
    void watch(uint32_t requestor, uint32_t property);
    // Asks for the events of `window` that a transfer, a keystroke waiting for its fetch or what
    // we know of its text needs.
    void watchEvents(uint32_t window);
    void readTransfers();
    void stopWatching();
    // A window we pasted into or know the text of is gone: what stood in it goes too, and when
    // its program went with it, the texts it has yet to fetch are kept, and a program that comes
    // later under the same client number is not taken for it.
    void windowGone(uint32_t window);
    bool clientGone(uint32_t client);
    void readTypedKeys();
    // The user pressed a paste key at server time `time` while `window` was in front.
    void notePaste(std::uint32_t time, unsigned long window);
    // The window's entry, made when missing; stale entries go first.
    WindowText& windowText(unsigned long window);
    void caretRead(unsigned long window, std::uint64_t version, std::optional<QString> before);
    bool caretBeingRead(unsigned long window) const;

    std::chrono::milliseconds restoreFallback_;
    QTimer restoreTimer_;
    QTimer pasteFallback_;
    std::chrono::milliseconds fetchBound_;
    QTimer fetchBoundTimer_;
    std::deque<Waiting> waiting_;  // oldest first
    bool clockSeen_ = false;
    std::uint64_t clockTouches_ = 0;
    std::uint64_t clockTouchesSeen_ = 0;
    std::uint64_t clockAwaited_ = 0;  // the touch the text waiting waits for
    std::uint64_t pasteNumber_ = 0;
    bool fetchAwaited_ = false;  // the window has yet to fetch the last paste
    bool holdTransferEnds_ = false;
    std::vector<std::uint64_t> heldTransferEnds_;
    Selection clipboard_{QClipboard::Clipboard, "CLIPBOARD"};
    Selection primary_{QClipboard::Selection, "PRIMARY"};
    // The windows whose text end we know of, seen within the continuation window.
    std::vector<WindowText> windows_;
    std::shared_ptr<_XDisplay> display_;  // for XTest and the owner check; empty without X
    QWindow clockWindow_;                 // never shown: Qt learns the server's time through it
    unsigned long clockAtom_ = 0;

    // Between the keystroke and the restore: the selection pasted and the X client of the window
    // it went to (0: any), and the requests of that client being answered.
    uint32_t awaitedSelection_ = 0;
    uint32_t awaitedClient_ = 0;
    std::vector<Transfer> transfers_;
    bool mayComeInPieces_ = false;  // too long for one request: the owner may use INCR
    // The paste key of a paste into a window of ours, and whether Qt has seen it go down.
    unsigned ownPasteKey_ = 0;
    bool ownPasteKeySeen_ = false;
    bool answeringRequest_ = false;  // Qt answers another client's request now
    std::vector<uint32_t> textTargets_;
    std::map<QString, uint32_t> atoms_;
    // Our paste keystrokes, oldest first: those whose windows have yet to fetch their text, and
    // for a while those fetched or expired, whose late requests are told apart by them.
    std::vector<detail::Paste> pastes_;
    // The paste keys the user pressed within the fetch bound, oldest first: a request that names
    // the time of one is the user's own.
    std::vector<detail::UserPaste> userPastes_;
    // Which process each requestor's connection belongs to.
    std::unique_ptr<detail::ClientProcesses> processes_;
    uint32_t incrAtom_ = 0;
    unsigned spareKey_ = 0;  // mapped for the keystroke until the restore
    // A connection that only watches the requestors' properties, apart from Qt's.
    std::unique_ptr<xcb_connection_t, WatchDeleter> watch_;
    uint32_t resourceMask_ = 0;
    std::unique_ptr<QSocketNotifier> watchNotifier_;

    // Our keystroke's keys, not to be taken for the user's.
    std::vector<unsigned> ownKeys_;
    std::chrono::steady_clock::time_point ownKeysSent_;
    std::unique_ptr<detail::KeyLog> keyLog_;
    std::unique_ptr<QSocketNotifier> keyNotifier_;

    std::unique_ptr<detail::SelectionReader> reader_;
    // The windows whose caret is being asked about, each read on a thread of its own.
    struct CaretRead {
        unsigned long window = 0;
        std::jthread thread;
    };
    std::list<CaretRead> caretReads_;
};

}  // namespace quillora

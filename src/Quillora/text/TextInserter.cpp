#include "quillora/text/TextInserter.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMimeData>
#include <QPointer>
#include <QSocketNotifier>
#include <QStringList>
#include <QStringView>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string_view>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include "XDisplay.h"
#include "input/SyntheticKeys.h"
#include "text/AccessibleText.h"
#include "text/ClientProcesses.h"
#include "text/PasteRequests.h"
#include "text/SelectionReader.h"

// Only the keysym names: no Xlib declarations that would clash with Qt's.
#include <X11/keysym.h>

// Each request for a selection while a keystroke of ours is remembered, and what it got:
// QT_LOGGING_RULES="quillora.paste.debug=true" shows them.
Q_LOGGING_CATEGORY(pasteRequests, "quillora.paste", QtInfoMsg)

namespace quillora {

namespace {

// Without an answer from the X server (which does not happen on a live connection) the paste
// goes ahead after this long anyway.
constexpr std::chrono::milliseconds kClockWait{1000};

// How much of the end of a window's text we keep: what a few BackSpaces leave is still known,
// and little of what the user typed (a password, perhaps) stays in memory.
constexpr qsizetype kKeptEnd = 8;

// How long a keystroke whose window fetched its text, or never did, is still told apart in the
// requests that name its time (and its stale ones refused).
constexpr std::chrono::minutes kStaleRequests{10};

using detail::Claim;
using detail::Paste;

QClipboard* clipboard() {
    return QGuiApplication::clipboard();
}

// Our text on a selection. Qt hands it to a window of this very process without any X request;
// what tells us that it did is its reading the text.
class PastedText final : public QMimeData {
public:
    explicit PastedText(std::function<void()> read) : read_(std::move(read)) {}

protected:
    QVariant retrieveData(const QString& type, QMetaType preferred) const override {
        read_();
        return QMimeData::retrieveData(type, preferred);
    }

private:
    std::function<void()> read_;
};

// Qt offers an image a second time under its own type, as an object rather than bytes; the
// image/... formats beside it carry the same picture.
bool isQtOnlyType(const QString& type) {
    return type == QLatin1String("application/x-qt-image");
}

detail::SelectionReader::Selection readerSelection(QClipboard::Mode mode) {
    return mode == QClipboard::Clipboard ? detail::SelectionReader::Selection::clipboard
                                         : detail::SelectionReader::Selection::primary;
}

char32_t firstCodePoint(const QString& text) {
    const QList<uint> points = QStringView(text).left(2).toUcs4();
    return points.isEmpty() ? 0 : points.front();
}

char32_t lastCodePoint(const QString& text) {
    const QList<uint> points = QStringView(text).right(2).toUcs4();
    return points.isEmpty() ? 0 : points.back();
}

// Scripts whose writing puts no blank between words or sentences.
bool writtenWithoutBlanks(char32_t c) {
    switch (QChar::script(c)) {
        case QChar::Script_Han:
        case QChar::Script_Hiragana:
        case QChar::Script_Katakana:
        case QChar::Script_Thai:
        case QChar::Script_Lao:
        case QChar::Script_Khmer:
        case QChar::Script_Myanmar:
        case QChar::Script_Tibetan:
            return true;
        default:
            return false;
    }
}

// Punctuation that belongs to the text before it.
bool closesPrevious(char32_t c) {
    if (std::u32string_view(U".,;:!?%…‰").find(c) != std::u32string_view::npos) {
        return true;
    }
    const QChar::Category category = QChar::category(c);
    return category == QChar::Punctuation_Close || category == QChar::Punctuation_FinalQuote;
}

// Which paste a terminal emulator takes, by a name from its WM_CLASS in lower case.
std::optional<TextInserter::PasteKeys> terminalPasteKeys(QString name) {
    using Keys = TextInserter::PasteKeys;
    // Xterm and the rxvt family paste the PRIMARY selection on Shift+Insert and have no key for
    // the clipboard.
    if (name.endsWith(QLatin1String("xterm")) || name.contains(QLatin1String("rxvt")) ||
        name == QLatin1String("aterm") || name == QLatin1String("eterm") ||
        name == QLatin1String("mlterm")) {
        return Keys::shiftInsert;
    }
    static const QStringList clipboardTerminals{
        "alacritty",
        "blackbox",
        "console",
        "contour",
        "cool-retro-term",
        "cosmic-term",
        "deepin-terminal",
        "foot",
        "footclient",
        "ghostty",
        "gnome-terminal",
        "gnome-terminal-server",
        "guake",
        "hyper",
        "kgx",
        "kitty",
        "konsole",
        "lxterminal",
        "mate-terminal",
        "ptyxis",
        "qterminal",
        "roxterm",
        "sakura",
        "st",
        "terminal",
        "terminator",
        "terminology",
        "termite",
        "tilda",
        "tilix",
        "wezterm",
        "wezterm-gui",
        "xfce4-terminal",
        "yakuake",
    };
    if (name.endsWith(QLatin1String("-256color"))) {
        name.chop(9);  // st-256color
    }
    if (clipboardTerminals.contains(name)) {
        return Keys::controlShiftV;
    }
    return std::nullopt;
}

}  // namespace

TextInserter::PasteKeys TextInserter::pasteKeysFor(const QString& instance,
                                                   const QString& className) {
    for (const QString& name : {instance, className}) {
        const QString lower = name.toLower();
        // Newer terminals name themselves in reverse-domain form (org.wezfurlong.wezterm).
        for (const QString& candidate : {lower, lower.section(QLatin1Char('.'), -1)}) {
            if (auto keys = terminalPasteKeys(candidate)) {
                return *keys;
            }
        }
    }
    return PasteKeys::controlV;
}

QString TextInserter::separator(const QString& previous, const QString& next) {
    if (previous.isEmpty() || next.isEmpty()) {
        return {};
    }
    const char32_t last = lastCodePoint(previous);
    const char32_t first = firstCodePoint(next);
    if (QChar::isSpace(last) || QChar::isSpace(first) || closesPrevious(first) ||
        writtenWithoutBlanks(last) || writtenWithoutBlanks(first)) {
        return {};
    }
    return QStringLiteral(" ");
}

void TextInserter::WatchDeleter::operator()(xcb_connection_t* connection) const noexcept {
    xcb_disconnect(connection);
}

TextInserter::TextInserter(std::chrono::milliseconds restoreFallback,
                           std::chrono::milliseconds fetchBound, QObject* parent)
    : QObject(parent), restoreFallback_(restoreFallback), fetchBound_(fetchBound) {
    restoreTimer_.setSingleShot(true);
    connect(&restoreTimer_, &QTimer::timeout, this, &TextInserter::fallbackReached);
    fetchBoundTimer_.setSingleShot(true);
    connect(&fetchBoundTimer_, &QTimer::timeout, this, &TextInserter::expirePastes);
    pasteFallback_.setSingleShot(true);
    connect(&pasteFallback_, &QTimer::timeout, this, [this] {
        clockSeen_ = true;
        tryPaste();
    });
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        display_ = detail::openDisplay();
    }
    if (!display_) {
        return;
    }
    clockWindow_.create();
    clockAtom_ = detail::internAtom(display_.get(), "_QUILLORA_CLOCK");
    for (const char* name : {"UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain",
                             "text/plain;charset=utf-8", "MULTIPLE"}) {
        textTargets_.push_back(static_cast<uint32_t>(detail::internAtom(display_.get(), name)));
    }
    incrAtom_ = static_cast<uint32_t>(detail::internAtom(display_.get(), "INCR"));
    clipboard_.atom = static_cast<uint32_t>(detail::internAtom(display_.get(), clipboard_.name));
    primary_.atom = static_cast<uint32_t>(detail::internAtom(display_.get(), primary_.name));
    watch_.reset(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(watch_.get())) {
        watch_.reset();
    } else {
        resourceMask_ = xcb_get_setup(watch_.get())->resource_id_mask;
        processes_ = std::make_unique<detail::ClientProcesses>(watch_.get());
        watchNotifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(watch_.get()),
                                                           QSocketNotifier::Read);
        connect(watchNotifier_.get(), &QSocketNotifier::activated, this,
                &TextInserter::readTransfers);
    }
    reader_ = detail::SelectionReader::open();
    keyLog_ = detail::KeyLog::open();
    if (keyLog_) {
        keyNotifier_ =
            std::make_unique<QSocketNotifier>(keyLog_->fileDescriptor(), QSocketNotifier::Read);
        connect(keyNotifier_.get(), &QSocketNotifier::activated, this,
                &TextInserter::readTypedKeys);
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
}

TextInserter::~TextInserter() {
    caretReads_.clear();  // their answers are not waited for
    if (display_) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    if (clipboard_.snapshot || primary_.snapshot || spareKey_) {
        restore();
    }
}

void TextInserter::prepare() {
    if (!reader_) {
        return;
    }
    // With a restore pending the paste goes back to the snapshot that restore holds; after one,
    // to the snapshot it put back.
    if (!(clipboard_.snapshot && holdsOurs(clipboard_)) && !holdsRestored(clipboard_)) {
        reader_->follow(detail::SelectionReader::Selection::clipboard);
    }
    const detail::FocusedWindow front = detail::focusedWindow(display_.get());
    if (pasteKeysFor(QString::fromStdString(front.instance),
                     QString::fromStdString(front.className)) == PasteKeys::shiftInsert &&
        !(primary_.snapshot && holdsOurs(primary_)) && !holdsRestored(primary_)) {
        reader_->follow(detail::SelectionReader::Selection::primary);
    }
}

void TextInserter::standDown() {
    if (!waiting_.empty()) {
        return;
    }
    clipboard_.fresh.reset();
    primary_.fresh.reset();
    if (!reader_) {
        return;
    }
    reader_->stopFollowing(detail::SelectionReader::Selection::clipboard);
    reader_->stopFollowing(detail::SelectionReader::Selection::primary);
}

void TextInserter::aim() {
    if (!display_) {
        return;
    }
    readTypedKeys();  // what the user typed so far is older than the answer
    const detail::FocusedWindow front = detail::focusedWindow(display_.get());
    // Our own windows would have to answer while our main thread is busy pasting into them.
    if (front.window == 0 || front.processId <= 0 ||
        front.processId == QCoreApplication::applicationPid() || caretBeingRead(front.window)) {
        return;
    }
    const std::uint64_t version = windowText(front.window).version;
    CaretRead& read = caretReads_.emplace_back();
    read.window = front.window;
    read.thread = std::jthread([this, window = front.window, process = front.processId, version] {
        std::optional<QString> before = detail::textBeforeCaret(process);
        QMetaObject::invokeMethod(
            this, [this, window, version, before] { caretRead(window, version, before); },
            Qt::QueuedConnection);
    });
}

bool TextInserter::caretBeingRead(unsigned long window) const {
    return std::any_of(caretReads_.begin(), caretReads_.end(),
                       [&](const CaretRead& read) { return read.window == window; });
}

void TextInserter::caretRead(unsigned long window, std::uint64_t version,
                             std::optional<QString> before) {
    // Its thread has nothing left to do but end.
    caretReads_.remove_if([&](const CaretRead& read) { return read.window == window; });
    WindowText& text = windowText(window);
    // A paste or a key since the question makes the answer old.
    if (before && text.version == version) {
        text.end = before->right(kKeptEnd);
        text.known = true;
        text.at = std::chrono::steady_clock::now();
        ++text.version;
    }
    tryPaste();
}

TextInserter::WindowText& TextInserter::windowText(unsigned long window) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<unsigned long> stale;
    std::erase_if(windows_, [&](const WindowText& text) {
        if (now - text.at < continuationWindow || caretBeingRead(text.window)) {
            return false;
        }
        stale.push_back(text.window);
        return true;
    });
    for (unsigned long old : stale) {
        watchEvents(static_cast<uint32_t>(old));
    }
    const auto found = std::find_if(windows_.begin(), windows_.end(),
                                    [&](const WindowText& text) { return text.window == window; });
    if (found != windows_.end()) {
        return *found;
    }
    WindowText& added = windows_.emplace_back(WindowText{.window = window, .at = now});
    // What stands in it goes with the window: the server may give its number to another.
    watchEvents(static_cast<uint32_t>(window));
    return added;
}

void TextInserter::releaseTransferEnds() {
    holdTransferEnds_ = false;
    for (std::uint64_t number : std::exchange(heldTransferEnds_, {})) {
        transferEnded(number);
    }
}

void TextInserter::insert(const QString& text) {
    // The window the text came for is the one in front now, wherever the focus goes next.
    const unsigned long window = display_ ? detail::focusedWindow(display_.get()).window : 0;
    const bool waiting = !waiting_.empty();
    if (waiting && waiting_.back().window == window) {
        waiting_.back().text += separator(waiting_.back().text, text) + text;
    } else {
        waiting_.push_back({text, window});
    }
    if (waiting) {
        return;
    }
    if (!display_) {
        clockSeen_ = true;
        QMetaObject::invokeMethod(this, &TextInserter::tryPaste, Qt::QueuedConnection);
        return;
    }
    clockSeen_ = false;
    // Qt stamps its clipboard requests with the time of the last X event it saw, which may be
    // older than the user's latest copy in another application: the server would then ignore
    // our claim on the clipboard (and a strict owner our requests for its data), and the user's
    // text would be pasted instead of ours. A property change on a window of Qt's brings it the
    // server's current time; the paste waits until Qt has seen it.
    clockAwaited_ = touchClock();
    pasteFallback_.start(kClockWait);
}

std::uint64_t TextInserter::touchClock() {
    detail::touchProperty(display_.get(), clockWindow_.winId(), clockAtom_);
    return ++clockTouches_;
}

bool TextInserter::isTextTarget(uint32_t target) const {
    return std::find(textTargets_.begin(), textTargets_.end(), target) != textTargets_.end();
}

bool TextInserter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const uint8_t type = event->response_type & 0x7F;
    // Qt answers a request as soon as the filters let it through, before the next event.
    answeringRequest_ = type == XCB_SELECTION_REQUEST;
    if (type == XCB_KEY_PRESS && ownPasteKey_ != 0 &&
        static_cast<const xcb_key_press_event_t*>(message)->detail == ownPasteKey_) {
        ownPasteKeySeen_ = true;
    } else if (type == XCB_SELECTION_REQUEST) {
        return selectionRequested(*static_cast<const xcb_selection_request_event_t*>(message));
    } else if (type == XCB_PROPERTY_NOTIFY) {
        const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
        if (change->window == clockWindow_.winId() && change->atom == clockAtom_) {
            clockTicked(change->time);
        }
    }
    return false;
}

void TextInserter::clockTicked(uint32_t time) {
    // One event for each touch, in the order of the touches.
    const std::uint64_t touch = ++clockTouchesSeen_;
    for (Paste& paste : pastes_) {
        if (paste.touch == touch) {
            paste.serverTime = time;
        } else if (paste.touchAfter == touch) {
            paste.serverTimeAfter = time;
        }
    }
    if (touch == clockAwaited_ && !waiting_.empty()) {
        // Qt takes the time from this event once the filters let it through.
        pasteFallback_.stop();
        QMetaObject::invokeMethod(
            this,
            [this] {
                clockSeen_ = true;
                tryPaste();
            },
            Qt::QueuedConnection);
    }
}

bool TextInserter::selectionRequested(const xcb_selection_request_event_t& request) {
    Selection* selection = selectionOf(request.selection);
    if (!selection || !watch_) {
        return false;
    }
    const bool fromReader = reader_ && request.requestor == reader_->window();
    const Claim claimed = fromReader || pastes_.empty() ? Claim{} : claim(request, *selection);
    if (claimed.kind == Claim::Kind::refuse) {
        answer(request, nullptr);
        return true;
    }
    // The user's own paste gets their clipboard, also while our text stands in for it.
    if (claimed.kind == Claim::Kind::user && holdsOurs(*selection) && selection->snapshot) {
        answerFrom(request, *selection->snapshot);
        return true;
    }
    // The clipboard holds something else now: the window gets the text of its keystroke all the
    // same, and only that.
    if (claimed.kind == Claim::Kind::paste &&
        (claimed.paste != selection->oursNumber || !holdsOurs(*selection))) {
        if (answer(request, pasteOf(claimed.paste)) && claimed.fetch) {
            fetchedLate(claimed);
        }
        return true;
    }
    const QMimeData* held = clipboard()->mimeData(selection->mode);
    if (held && (held == selection->ours || held == selection->restored) &&
        std::find(selection->offered.begin(), selection->offered.end(), request.target) ==
            selection->offered.end()) {
        // Qt would answer that it wrote the data, and write none: the window would take nothing
        // for the data it asked for, rather than ask for another format.
        answer(request, nullptr);
        return true;
    }
    if (!isTextTarget(request.target) || fromReader) {
        return false;
    }
    // Qt answers with our text of the last paste once the filters let the request through.
    if (claimed.kind == Claim::Kind::paste && claimed.fetch) {
        forget(claimed);
    }
    // Where the window's program is not known (no window had the focus), any client's fetch ends
    // the paste, as does a window of ours.
    const bool fromTarget =
        pasteOf(pasteNumber_)
            ? claimed.fetch && claimed.paste == pasteNumber_
            : awaitedClient_ == 0 || (request.requestor & ~resourceMask_) == awaitedClient_;
    if (request.selection == awaitedSelection_ && fromTarget) {
        // Clients from before ICCCM 2 give no property: the target is the property then. We only
        // learn who asks: the property's change tells when the answer is there.
        watch(request.requestor, request.property != XCB_NONE ? request.property : request.target);
    }
    return false;
}

Claim TextInserter::claim(const xcb_selection_request_event_t& request,
                          const Selection& selection) {
    // The user's paste keys up to now are older than the request.
    readTypedKeys();
    const QMimeData* held = clipboard()->mimeData(selection.mode);
    detail::PasteRequest asked{.selection = request.selection,
                               .time = request.time,
                               .client = request.requestor & ~resourceMask_,
                               .process = processOf(request.requestor),
                               .text = isTextTarget(request.target),
                               .target = request.target};
    const auto now = std::chrono::steady_clock::now();
    // Who else may ask on behalf of a window of ours: worth its round trips only while a request
    // may still be taken for a keystroke without naming it.
    if (std::any_of(pastes_.begin(), pastes_.end(), [&](const Paste& paste) {
            return detail::PasteRequests::undecided(paste, now);
        })) {
        asked.self = QCoreApplication::applicationPid();
        asked.ancestors = detail::ClientProcesses::ancestorsOf(asked.process);
        asked.startedByUs = std::find(asked.ancestors.begin(), asked.ancestors.end(), asked.self) !=
                            asked.ancestors.end();
        asked.manager = processes_->isClipboardManager(asked.process);
        asked.front = static_cast<std::uint32_t>(detail::focusedWindow(display_.get()).window);
    }
    Claim claimed = detail::PasteRequests::claim(
        asked, pastes_, userPastes_,
        {holdsOurs(selection) ? selection.oursNumber : 0,
         held && (held == selection.ours || held == selection.restored)},
        now);
    for (detail::UserPaste& user : userPastes_) {
        if (std::find(claimed.answered.begin(), claimed.answered.end(), user.time) !=
            claimed.answered.end()) {
            user.answered = true;
        }
    }
    std::vector<QString> kept;
    for (std::uint64_t number : claimed.giveUp) {
        if (Paste* paste = pasteOf(number)) {
            kept.push_back(expire(*paste));
        }
    }
    if (Paste* paste = pasteOf(claimed.paste)) {
        if (claimed.startsRefusal) {
            paste->refusedUntimed = now;
        }
        if (claimed.refusedAsIts) {
            paste->refusedTargets.push_back(request.target);
        }
        if (claimed.spendsDoubt && paste->doubt > 0) {
            --paste->doubt;
        }
        if (claimed.spendsHelp) {
            paste->helped = false;
        }
    }
    if (pasteRequests().isDebugEnabled()) {
        const Paste* last = pastes_.empty() ? nullptr : &pastes_.back();
        qCDebug(pasteRequests,
                "request of client 0x%x (process %lld, in front 0x%x) for target %u names time %u "
                "(last keystroke %llu between %u and %u): %s of %llu%s",
                asked.client, asked.process, asked.front, request.target, request.time,
                last ? static_cast<unsigned long long>(last->number) : 0ULL,
                last ? last->serverTime : 0, last ? last->serverTimeAfter : 0,
                claimed.kind == Claim::Kind::paste    ? "paste"
                : claimed.kind == Claim::Kind::refuse ? "refused"
                : claimed.kind == Claim::Kind::user   ? "the user's"
                                                      : "the selection's",
                static_cast<unsigned long long>(claimed.paste), claimed.fetch ? ", fetched" : "");
    }
    if (!kept.empty()) {
        // Not while Qt waits to answer the request.
        QMetaObject::invokeMethod(
            this, [this, kept] { letGo(kept); }, Qt::QueuedConnection);
    }
    return claimed;
}

long long TextInserter::processOf(uint32_t window) {
    const long long process = processes_->of(window);
    // The round trip may have left events of the transfers in xcb's queue, where the socket's
    // notifier does not see them.
    QMetaObject::invokeMethod(this, &TextInserter::readTransfers, Qt::QueuedConnection);
    return process;
}

Paste* TextInserter::pasteOf(std::uint64_t number) {
    const auto found = std::find_if(pastes_.begin(), pastes_.end(),
                                    [&](const Paste& paste) { return paste.number == number; });
    return found != pastes_.end() ? &*found : nullptr;
}

TextInserter::Selection* TextInserter::selectionOf(uint32_t atom) {
    for (Selection* selection : {&clipboard_, &primary_}) {
        if (atom != 0 && selection->atom == atom) {
            return selection;
        }
    }
    return nullptr;
}

bool TextInserter::reply(const xcb_selection_request_event_t& request,
                         std::optional<QByteArray> data, uint32_t type, uint8_t format) {
    // Clients from before ICCCM 2 give no property: the target is the property then.
    const uint32_t property = request.property != XCB_NONE ? request.property : request.target;
    // What one request can carry: a longer answer would have to come in pieces.
    const std::uint64_t most = std::uint64_t{xcb_get_maximum_request_length(watch_.get())} * 4 - 64;
    const bool given = data && static_cast<std::uint64_t>(data->size()) <= most;
    if (given) {
        xcb_change_property(watch_.get(), XCB_PROP_MODE_REPLACE, request.requestor, property, type,
                            format, static_cast<uint32_t>(data->size() / (format / 8)),
                            data->constData());
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = given ? property : XCB_NONE;
    std::array<char, 32> sent{};  // every event is sent as 32 bytes
    static_assert(sizeof notify <= sizeof sent);
    std::memcpy(sent.data(), &notify, sizeof notify);
    xcb_send_event(watch_.get(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, sent.data());
    xcb_flush(watch_.get());
    return given;
}

namespace {

QByteArray atomList(const std::vector<uint32_t>& atoms) {
    return QByteArray(reinterpret_cast<const char*>(atoms.data()),
                      static_cast<qsizetype>(atoms.size() * sizeof(uint32_t)));
}

}  // namespace

bool TextInserter::answer(const xcb_selection_request_event_t& request, const Paste* paste) {
    if (!paste) {
        return reply(request, std::nullopt, XCB_NONE);
    }
    return answerFrom(request, {{QStringLiteral("text/plain"), paste->text.toUtf8()}});
}

bool TextInserter::answerFrom(const xcb_selection_request_event_t& request,
                              const Snapshot& formats) {
    // Each format under its own name, the text under the text's names too, as Qt offers them.
    const uint32_t targets = atom(QStringLiteral("TARGETS"));
    const uint32_t utf8 = atom(QStringLiteral("UTF8_STRING"));
    const uint32_t compound = atom(QStringLiteral("TEXT"));
    std::vector<uint32_t> offered{targets};
    for (const auto& [type, data] : formats) {
        const bool text = type == QLatin1String("text/plain");
        std::vector<uint32_t> names{atom(type)};
        if (text) {
            names.insert(names.end(), {utf8, XCB_ATOM_STRING, compound});
        }
        if (std::find(names.begin(), names.end(), request.target) != names.end()) {
            // STRING is Latin-1; TEXT may come in any encoding its type names.
            return reply(request,
                         request.target == XCB_ATOM_STRING ? QString::fromUtf8(data).toLatin1()
                                                           : data,
                         request.target == compound ? utf8 : request.target) &&
                   text;
        }
        offered.insert(offered.end(), names.begin(), names.end());
    }
    reply(request,
          request.target == targets ? std::optional<QByteArray>(atomList(offered)) : std::nullopt,
          XCB_ATOM_ATOM, 32);
    return false;
}

void TextInserter::fetchedLate(const Claim& claimed) {
    forget(claimed);
    if (claimed.paste == pasteNumber_ && fetchAwaited_) {
        fetchEnded();
    }
}

void TextInserter::fetchEnded() {
    fetchAwaited_ = false;
    if (!waiting_.empty()) {
        QMetaObject::invokeMethod(this, &TextInserter::tryPaste, Qt::QueuedConnection);
    }
}

void TextInserter::forget(const Claim& claimed) {
    Paste* paste = pasteOf(claimed.paste);
    if (paste && paste->state == Paste::State::pending) {
        // Its text stays for its other requests, which never get the user's clipboard.
        paste->state = Paste::State::fetched;
        paste->doubt = claimed.doubt;
        paste->helped = claimed.helped;
        watchEvents(paste->window);
    }
    letGo();
}

QString TextInserter::expire(Paste& paste) {
    paste.state = Paste::State::expired;
    QString kept = paste.text.mid(paste.separator);
    paste.text.clear();
    undoPaste(paste);
    watchEvents(paste.window);
    return kept;
}

void TextInserter::undoPaste(const Paste& paste) {
    const auto found = std::find_if(windows_.begin(), windows_.end(), [&](const WindowText& text) {
        return text.window == paste.window;
    });
    // Anything the user typed since, or what the window told, is newer than the paste.
    if (found == windows_.end() || found->undo.paste != paste.number ||
        found->version != found->undo.version) {
        return;
    }
    WindowText& text = *found;
    text.end = std::move(text.undo.end);
    text.known = text.undo.known;
    ++text.version;
    // What stood before the paste under it is not known, should its text go nowhere too.
    text.undo = WindowText::Undo{.paste = text.undo.pasteBefore, .version = text.version};
}

bool TextInserter::fetchAwaitedOn(const Selection& selection) const {
    return std::any_of(pastes_.begin(), pastes_.end(), [&](const Paste& paste) {
        return paste.state == Paste::State::pending && paste.selection == selection.atom;
    });
}

void TextInserter::releaseEmptyClipboard(Selection& selection) {
    if (selection.restored && selection.restoredSnapshot.empty() && !fetchAwaitedOn(selection) &&
        holdsRestored(selection)) {
        selection.restored = nullptr;
        clipboard()->clear(selection.mode);
    }
}

void TextInserter::dropStalePastes(std::chrono::steady_clock::time_point now) {
    std::erase_if(pastes_, [&](const Paste& paste) {
        return paste.state != Paste::State::pending && now - paste.sent >= kStaleRequests;
    });
}

void TextInserter::letGo(const std::vector<QString>& kept) {
    releaseEmptyClipboard(clipboard_);
    releaseEmptyClipboard(primary_);
    for (const QString& text : kept) {
        Q_EMIT textKept(text);
    }
}

std::chrono::milliseconds TextInserter::fetchBound() const {
    return std::max(fetchBound_, restoreFallback_);
}

void TextInserter::expirePastes() {
    const auto now = std::chrono::steady_clock::now();
    dropStalePastes(now);
    std::vector<QString> kept;
    std::optional<std::chrono::steady_clock::time_point> next;
    for (Paste& paste : pastes_) {
        if (paste.state != Paste::State::pending) {
            continue;
        }
        if (now - paste.sent >= fetchBound()) {
            kept.push_back(expire(paste));
        } else if (!next || paste.sent + fetchBound() < *next) {
            next = paste.sent + fetchBound();
        }
    }
    if (next) {
        fetchBoundTimer_.start(std::chrono::ceil<std::chrono::milliseconds>(*next - now) +
                               std::chrono::milliseconds(1));
    }
    letGo(kept);
}

uint32_t TextInserter::atom(const QString& name) {
    const auto found = atoms_.find(name);
    if (found != atoms_.end()) {
        return found->second;
    }
    const auto value =
        static_cast<uint32_t>(detail::internAtom(display_.get(), name.toLatin1().constData()));
    atoms_.emplace(name, value);
    return value;
}

std::vector<uint32_t> TextInserter::offeredTargets(const QMimeData& data) {
    std::vector<uint32_t> targets;
    if (!display_) {
        return targets;
    }
    // What Qt answers with data: each format under its own name, the text under the text's
    // names too, a list of links also as Mozilla's; and the protocol's own targets.
    QStringList names;
    for (const QString& format : data.formats()) {
        names.push_back(format);
        if (format == QLatin1String("text/plain")) {
            names << QStringLiteral("UTF8_STRING") << QStringLiteral("STRING")
                  << QStringLiteral("TEXT");
        } else if (format == QLatin1String("text/uri-list")) {
            names.push_back(QStringLiteral("text/x-moz-url"));
        }
    }
    names << QStringLiteral("TARGETS") << QStringLiteral("MULTIPLE") << QStringLiteral("TIMESTAMP")
          << QStringLiteral("SAVE_TARGETS");
    for (const QString& name : names) {
        targets.push_back(atom(name));
    }
    return targets;
}

void TextInserter::watch(uint32_t requestor, uint32_t property) {
    if (!watch_) {
        return;
    }
    transfers_.push_back(Transfer{requestor, property});
    watchEvents(requestor);
    // In force before Qt writes the answer: the round trip ends after the server has taken it.
    free(xcb_get_input_focus_reply(watch_.get(), xcb_get_input_focus(watch_.get()), nullptr));
}

void TextInserter::watchEvents(uint32_t window) {
    if (!watch_ || window == 0) {
        return;
    }
    // One mask for the window on our connection: it holds what each need asks for.
    uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
    if (std::any_of(transfers_.begin(), transfers_.end(),
                    [&](const Transfer& transfer) { return transfer.requestor == window; })) {
        mask |= XCB_EVENT_MASK_PROPERTY_CHANGE;
    }
    if (std::any_of(pastes_.begin(), pastes_.end(),
                    [&](const Paste& paste) {
                        return paste.window == window && paste.state == Paste::State::pending;
                    }) ||
        std::any_of(windows_.begin(), windows_.end(),
                    [&](const WindowText& text) { return text.window == window; })) {
        mask |= XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    }
    xcb_change_window_attributes(watch_.get(), window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(watch_.get());
}

bool TextInserter::clientGone(uint32_t client) {
    // A program's windows all go with it. They may lie anywhere in the tree (a window manager
    // puts each in a frame of its own): it is asked a level at a time.
    std::vector<xcb_window_t> level;
    for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(watch_.get())); screens.rem;
         xcb_screen_next(&screens)) {
        level.push_back(screens.data->root);
    }
    bool found = false;
    while (!level.empty() && !found) {
        std::vector<xcb_query_tree_cookie_t> asked;
        for (xcb_window_t window : level) {
            asked.push_back(xcb_query_tree(watch_.get(), window));
        }
        level.clear();
        for (xcb_query_tree_cookie_t cookie : asked) {
            // A window gone meanwhile has no answer.
            const std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
                xcb_query_tree_reply(watch_.get(), cookie, nullptr), &free);
            if (!tree) {
                continue;
            }
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
                found = found || (children[i] & ~resourceMask_) == client;
                level.push_back(children[i]);
            }
        }
    }
    return !found;
}

void TextInserter::windowGone(uint32_t window) {
    std::erase_if(windows_, [&](const WindowText& text) { return text.window == window; });
    const auto gone = std::find_if(pastes_.begin(), pastes_.end(), [&](const Paste& paste) {
        return paste.window == window && paste.state != Paste::State::fetched;
    });
    if (gone == pastes_.end()) {
        return;
    }
    // The X server hands its number to the next program that connects.
    const uint32_t client = gone->client;
    if (!clientGone(client)) {
        return;
    }
    std::vector<QString> kept;
    bool awaited = false;
    std::erase_if(pastes_, [&](const Paste& paste) {
        if (paste.client != client) {
            return false;
        }
        if (paste.state == Paste::State::pending) {
            kept.push_back(paste.text.mid(paste.separator));
        }
        awaited = awaited || paste.number == pasteNumber_;
        return true;
    });
    if (awaited && fetchAwaited_) {
        fetchEnded();
    }
    letGo(kept);
}

// The owner's writes to a requestor's property tell how far the answer is. A text short enough
// for one request is written whole, once. A longer one may come in pieces (INCR): the last of
// them is empty, which we see when we read it before the requestor takes it; else the restore
// waits until the transfer has been quiet for the fallback's time.
void TextInserter::readTransfers() {
    if (!watch_) {
        return;
    }
    bool done = false;
    std::vector<uint32_t> gone;
    while (xcb_generic_event_t* event = xcb_poll_for_event(watch_.get())) {
        const std::unique_ptr<xcb_generic_event_t, decltype(&free)> owned(event, &free);
        if ((event->response_type & 0x7F) == XCB_DESTROY_NOTIFY) {
            gone.push_back(reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window);
            continue;
        }
        // Errors (a requestor window gone meanwhile) end that transfer's events, nothing more.
        if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY || done) {
            continue;
        }
        const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        const bool ours = std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
            return t.requestor == change->window && t.property == change->atom;
        });
        if (!ours) {
            continue;
        }
        if (change->state == XCB_PROPERTY_NEW_VALUE && !mayComeInPieces_) {
            done = true;
            continue;
        }
        restoreTimer_.start(restoreFallback_);  // still going
        if (change->state != XCB_PROPERTY_NEW_VALUE) {
            continue;
        }
        xcb_get_property_reply_t* value = xcb_get_property_reply(
            watch_.get(),
            xcb_get_property(watch_.get(), 0, change->window, change->atom, XCB_ATOM_ANY, 0, 0),
            nullptr);
        done =
            value && value->type != XCB_NONE && value->type != incrAtom_ && value->bytes_after == 0;
        free(value);
    }
    for (uint32_t window : gone) {
        windowGone(window);
    }
    if (!gone.empty()) {
        // The events that came during windowGone's round trips wait in xcb's queue, where the
        // socket's notifier does not see them.
        QMetaObject::invokeMethod(this, &TextInserter::readTransfers, Qt::QueuedConnection);
    }
    if (done) {
        // After this turn: the requestor may ask once more (another format) before the restore.
        // A paste made meanwhile is not this transfer's to undo.
        const std::uint64_t number = pasteNumber_;
        // The text waiting goes next, over the snapshot the restore would have put back.
        fetchEnded();
        if (holdTransferEnds_) {
            heldTransferEnds_.push_back(number);
        } else {
            QMetaObject::invokeMethod(
                this, [this, number] { transferEnded(number); }, Qt::QueuedConnection);
        }
    }
}

void TextInserter::stopWatching() {
    for (const Transfer& transfer : std::exchange(transfers_, {})) {
        watchEvents(transfer.requestor);
    }
    awaitedSelection_ = 0;
    awaitedClient_ = 0;
    ownPasteKey_ = 0;
    ownPasteKeySeen_ = false;
}

void TextInserter::readTypedKeys() {
    if (!keyLog_) {
        return;
    }
    const std::vector<detail::TypedKey> keys = keyLog_->take();
    if (keys.empty()) {
        return;
    }
    if (std::chrono::steady_clock::now() - ownKeysSent_ > detail::SyntheticKeys::lifetime) {
        ownKeys_.clear();
    }
    std::optional<unsigned long> focus;
    for (const detail::TypedKey& key : keys) {
        // A key of our keystroke that is down already on the XTest keyboard (another program
        // holds it there: the dictation key of a keyboard-sharing tool, or of xdotool) makes no
        // event of our press: ours come in order, yet some may be missing.
        const auto own = std::find(ownKeys_.begin(), ownKeys_.end(), key.keycode);
        if (key.keycode != 0 && own != ownKeys_.end()) {
            ownKeys_.erase(ownKeys_.begin(), own + 1);
            continue;
        }
        if (key.effect == detail::TypedKey::Effect::none && !key.paste) {
            continue;
        }
        if (!focus) {
            focus = detail::focusedWindow(display_.get()).window;
        }
        if (key.paste) {
            notePaste(key.time, *focus);
        }
        if (key.effect == detail::TypedKey::Effect::none || *focus == 0) {
            continue;
        }
        WindowText& text = windowText(*focus);
        // What the user types is known to stand before the caret, wherever the caret was.
        switch (key.effect) {
            case detail::TypedKey::Effect::character: {
                const char32_t character = key.character;
                text.end += QString::fromUcs4(&character, 1);
                text.known = true;
                break;
            }
            case detail::TypedKey::Effect::newline:
                text.end += QLatin1Char('\n');
                text.known = true;
                break;
            case detail::TypedKey::Effect::erase:
                // Erased past what we know: an empty end asks for no blank, as at a field's start.
                text.end.chop(text.end.size() >= 2 && text.end.back().isLowSurrogate() ? 2 : 1);
                break;
            case detail::TypedKey::Effect::unknown:
            case detail::TypedKey::Effect::none:
                text.end.clear();
                text.known = false;
                break;
        }
        text.end = text.end.right(kKeptEnd);
        text.at = std::chrono::steady_clock::now();
        ++text.version;
    }
}

void TextInserter::notePaste(std::uint32_t time, unsigned long window) {
    const auto now = std::chrono::steady_clock::now();
    // A paste key whose request has not come within the bound never asked (no text field had
    // the focus), or asked of another owner.
    std::erase_if(userPastes_,
                  [&](const detail::UserPaste& user) { return now - user.seen >= fetchBound(); });
    const auto id = static_cast<uint32_t>(window);
    userPastes_.push_back({.time = time,
                           .client = window != 0 ? id & ~resourceMask_ : 0,
                           .process = window != 0 && processes_ ? processOf(id) : 0,
                           .seen = now});
}

TextInserter::Snapshot TextInserter::takeSnapshot(QClipboard::Mode mode) {
    Snapshot snapshot;
    const QMimeData* current = clipboard()->mimeData(mode);
    if (!current) {
        return snapshot;
    }
    for (const QString& type : current->formats()) {
        if (isQtOnlyType(type) || detail::isProtocolTarget(type.toStdString())) {
            continue;
        }
        QByteArray data = current->data(type);
        // A format whose data cannot be read is left out, as if it was never offered; an
        // empty marker format still counts.
        if (data.isNull()) {
            continue;
        }
        snapshot.emplace_back(type, std::move(data));
    }
    return snapshot;
}

bool TextInserter::holdsOurs(const Selection& selection) const {
    return holds(selection, selection.ours);
}

bool TextInserter::holdsRestored(const Selection& selection) const {
    return holds(selection, selection.restored);
}

bool TextInserter::holds(const Selection& selection, const QMimeData* data) const {
    const bool owned = selection.mode == QClipboard::Clipboard ? clipboard()->ownsClipboard()
                                                               : clipboard()->ownsSelection();
    if (!data || clipboard()->mimeData(selection.mode) != data || !owned) {
        return false;
    }
    // Qt learns of a new owner only when it reads that event; the server knows already.
    return !display_ ||
           detail::selectionOwner(display_.get(), selection.name) == selection.ownerWindow;
}

bool TextInserter::readyToHold(Selection& selection) {
    if (selection.fresh || (selection.snapshot && holdsOurs(selection))) {
        return true;
    }
    // What went back is the user's clipboard as it was read, formats left out and all: taken
    // again whole, never read from our own copy of it.
    if (holdsRestored(selection)) {
        selection.fresh = selection.restoredSnapshot;
        return true;
    }
    if (!reader_) {
        selection.fresh = takeSnapshot(selection.mode);
        return true;
    }
    if (!selection.reading) {
        selection.reading = true;
        reader_->take(readerSelection(selection.mode),
                      [this, &selection](detail::SelectionContents contents) {
                          selection.reading = false;
                          // Nothing waits any more: what it held now is of no use to a later paste.
                          if (waiting_.empty()) {
                              return;
                          }
                          selection.fresh = std::move(contents.formats);
                          tryPaste();
                      });
    }
    return false;
}

void TextInserter::hold(Selection& selection, const QString& text) {
    // With a restore pending the selection holds our previous text: the snapshot to go back to
    // is the one taken before it.
    if (!selection.snapshot || !holdsOurs(selection)) {
        selection.snapshot = std::move(selection.fresh).value_or(Snapshot());
    }
    // The text may stay on the clipboard after us (no key could paste it).
    auto mime = std::make_unique<PastedText>(
        [inserter = QPointer<TextInserter>(this), number = pasteNumber_] {
            if (inserter) {
                inserter->textRead(number);
            }
        });
    mime->setText(text);
    mime->setData(QString::fromLatin1(transientType), QByteArray(""));
    mime->setData(QString::fromLatin1(passwordManagerHintType), QByteArray("secret"));
    selection.offered = offeredTargets(*mime);
    selection.ours = mime.get();
    selection.oursNumber = pasteNumber_;
    selection.restored = nullptr;
    selection.restoredSnapshot.clear();
    clipboard()->setMimeData(mime.release(), selection.mode);
    if (display_) {
        selection.ownerWindow = detail::selectionOwner(display_.get(), selection.name);
    }
}

void TextInserter::tryPaste() {
    while (!waiting_.empty() && clockSeen_) {
        const detail::FocusedWindow target =
            display_ ? detail::focusedWindow(display_.get()) : detail::FocusedWindow{};
        const PasteKeys keys = pasteKeysFor(QString::fromStdString(target.instance),
                                            QString::fromStdString(target.className));
        // Each asked for before waiting for any. The caret was asked about when the key went up,
        // within a budget shorter than the release's tail: its answer is in long before the
        // text, unless the model was quicker still.
        const bool clipboardReady = readyToHold(clipboard_);
        const bool primaryReady = keys != PasteKeys::shiftInsert || readyToHold(primary_);
        const bool caretKnown = target.window == 0 || !caretBeingRead(target.window);
        // Until the window fetched the last paste (or gave up on it): this comes again once it
        // has, or at the restore's fallback.
        if (fetchAwaited_) {
            return;
        }
        // It may go, and another window is in front now: it is typed nowhere.
        if (waiting_.front().window != 0 && waiting_.front().window != target.window) {
            QString text = std::move(waiting_.front().text);
            waiting_.pop_front();
            standDown();  // when nothing waits any more
            Q_EMIT textKept(text);
            continue;
        }
        if (clipboardReady && primaryReady && caretKnown) {
            paste(target, keys);
        }
        return;
    }
}

void TextInserter::paste(const detail::FocusedWindow& target, PasteKeys keys) {
    QString text = std::move(waiting_.front().text);
    waiting_.pop_front();
    ++pasteNumber_;
    readTypedKeys();
    const auto now = std::chrono::steady_clock::now();
    // What stands before the caret where we know it; else no blank: one too few is easier
    // mended than a stray one at a line's start.
    qsizetype lead = 0;
    if (target.window != 0) {
        if (const WindowText& before = windowText(target.window); before.known) {
            const QString blank = separator(before.end, text);
            lead = blank.size();
            text.prepend(blank);
        }
    }
    hold(clipboard_, text);
    if (keys == PasteKeys::shiftInsert) {
        hold(primary_, text);
    }
    // Read for this paste only: what a selection holds later is read again.
    clipboard_.fresh.reset();
    primary_.fresh.reset();
    if (display_) {
        // The server's times just before the keystroke and just after it, between which lies the
        // time that the window's request for it names.
        const std::uint64_t touch = touchClock();
        std::uint64_t touchAfter = 0;
        const auto send = [&](std::initializer_list<unsigned long> keysyms) {
            return detail::sendKeyChord(display_.get(), keysyms,
                                        [&] { touchAfter = touchClock(); });
        };
        detail::SentChord chord;
        switch (keys) {
            case PasteKeys::controlV:
                chord = send({XK_Control_L, XK_v});
                break;
            case PasteKeys::controlShiftV:
                chord = send({XK_Control_L, XK_Shift_L, XK_v});
                break;
            case PasteKeys::shiftInsert:
                chord = send({XK_Shift_L, XK_Insert});
                break;
        }
        if (!chord.sent) {
            // Put back, the user's clipboard would take the dictation with it: it stays there
            // to be pasted by hand.
            restoreTimer_.stop();
            stopWatching();
            for (Selection* selection : {&clipboard_, &primary_}) {
                selection->snapshot.reset();
                selection->ours = nullptr;
            }
            if (spareKey_) {
                detail::unmapSpareKey(display_.get(), std::exchange(spareKey_, 0));
            }
            Q_EMIT keystrokeUnavailable();
            return;
        }
        if (chord.spareKeycode) {
            // A paste before the restore of the last may have mapped another one.
            if (spareKey_ && spareKey_ != chord.spareKeycode) {
                detail::unmapSpareKey(display_.get(), spareKey_);
            }
            spareKey_ = chord.spareKeycode;
        }
        ownKeys_ = chord.keycodes;
        ownKeysSent_ = now;
        fetchAwaited_ = watch_ != nullptr;
        stopWatching();
        awaitedSelection_ = keys == PasteKeys::shiftInsert ? primary_.atom : clipboard_.atom;
        // Every server takes a request of 256 KiB; no encoding of the text doubles its UTF-8.
        constexpr qsizetype kSurelyWhole = 100 * 1024;
        mayComeInPieces_ = text.size() * 3 > kSurelyWhole;
        awaitedClient_ = target.window != 0 ? (target.window & ~resourceMask_) : 0;
        if (awaitedClient_ != 0 && awaitedClient_ == ownClient() && !chord.keycodes.empty()) {
            ownPasteKey_ = chord.keycodes.back();
        }
        // A window of another client is answered with this text until it has fetched it, however
        // late (ours read it from Qt at once).
        if (watch_ && awaitedClient_ != 0 && awaitedClient_ != ownClient()) {
            dropStalePastes(now);
            const auto window = static_cast<uint32_t>(target.window);
            pastes_.push_back(Paste{.number = pasteNumber_,
                                    .text = text,
                                    .separator = lead,
                                    .selection = awaitedSelection_,
                                    .window = window,
                                    .client = awaitedClient_,
                                    .process = processOf(window),
                                    .sent = now,
                                    .touch = touch,
                                    .touchAfter = touchAfter});
            // Told when the window goes: a program closed or killed never fetches.
            watchEvents(window);
            if (!fetchBoundTimer_.isActive()) {
                fetchBoundTimer_.start(fetchBound() + std::chrono::milliseconds(1));
            }
        }
    }
    if (target.window != 0) {
        // Only the end of the text decides the next blank.
        WindowText& after = windowText(target.window);
        WindowText::Undo undo{
            .paste = pasteNumber_,
            .end = after.end,
            .known = after.known,
            .pasteBefore = after.version == after.undo.version ? after.undo.paste : 0};
        after.end = text.right(kKeptEnd);
        after.known = true;
        after.at = now;
        undo.version = ++after.version;
        after.undo = std::move(undo);
    }
    restoreTimer_.start(restoreFallback_);
}

void TextInserter::putBack(Selection& selection) {
    std::optional<Snapshot> snapshot = std::exchange(selection.snapshot, std::nullopt);
    const bool ours = holdsOurs(selection);
    selection.ours = nullptr;
    if (!snapshot || !ours) {
        return;
    }
    // An empty clipboard stays ours, offering nothing, while a window we pasted into has yet to
    // fetch its text from it.
    if (snapshot->empty() && !fetchAwaitedOn(selection)) {
        clipboard()->clear(selection.mode);
        return;
    }
    auto mime = std::make_unique<QMimeData>();
    for (const auto& [type, data] : *snapshot) {
        mime->setData(type, data);
    }
    selection.offered = offeredTargets(*mime);
    selection.restored = mime.get();
    selection.restoredSnapshot = std::move(*snapshot);
    clipboard()->setMimeData(mime.release(), selection.mode);
    if (display_) {
        selection.ownerWindow = detail::selectionOwner(display_.get(), selection.name);
    }
}

void TextInserter::transferEnded(std::uint64_t number) {
    // A text waiting to be pasted takes the clipboard over as it is.
    if (number == pasteNumber_ && waiting_.empty()) {
        restore();
    }
}

void TextInserter::fallbackReached() {
    if (waiting_.empty()) {
        restore();
        return;
    }
    // The text waiting goes over ours, as after a fetch: the user's clipboard comes back once,
    // after the last paste.
    fetchAwaited_ = false;
    const std::uint64_t before = pasteNumber_;
    tryPaste();
    // Every text waiting was kept: nothing goes over ours, which goes back now.
    if (waiting_.empty() && pasteNumber_ == before) {
        restore();
    }
}

uint32_t TextInserter::ownClient() const {
    return watch_ ? static_cast<uint32_t>(clockWindow_.winId()) & ~resourceMask_ : 0;
}

void TextInserter::textRead(std::uint64_t number) {
    // Only once the paste key reached our window, and not for another client's request, which
    // Qt answers through the same text.
    if (number != pasteNumber_ || !fetchAwaited_ || !ownPasteKeySeen_ || answeringRequest_) {
        return;
    }
    // The next paste need not wait (after the read: the text is in the middle of being handed
    // over). The clipboard still comes back at the fallback: nothing tells when our window has
    // read all it wants of it.
    fetchEnded();
}

void TextInserter::restore() {
    restoreTimer_.stop();
    fetchEnded();
    stopWatching();
    putBack(clipboard_);
    putBack(primary_);
    if (spareKey_) {
        detail::unmapSpareKey(display_.get(), std::exchange(spareKey_, 0));
    }
}

}  // namespace quillora

#include "quillora/text/TextInserter.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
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
#include <string_view>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include "XDisplay.h"
#include "input/SyntheticKeys.h"
#include "text/AccessibleText.h"
#include "text/SelectionReader.h"

// Only the keysym names: no Xlib declarations that would clash with Qt's.
#include <X11/keysym.h>

namespace quillora {

namespace {

// Without an answer from the X server (which does not happen on a live connection) the paste
// goes ahead after this long anyway.
constexpr std::chrono::milliseconds kClockWait{1000};

// How much of the end of a window's text we keep: what a few BackSpaces leave is still known,
// and little of what the user typed (a password, perhaps) stays in memory.
constexpr qsizetype kKeptEnd = 8;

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

TextInserter::TextInserter(std::chrono::milliseconds restoreFallback, QObject* parent)
    : QObject(parent), restoreFallback_(restoreFallback) {
    restoreTimer_.setSingleShot(true);
    connect(&restoreTimer_, &QTimer::timeout, this, &TextInserter::fallbackReached);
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
    // With a restore pending the paste goes back to the snapshot that restore holds.
    if (!(clipboard_.snapshot && holdsOurs(clipboard_))) {
        reader_->follow(detail::SelectionReader::Selection::clipboard);
    }
    const detail::FocusedWindow front = detail::focusedWindow(display_.get());
    if (pasteKeysFor(QString::fromStdString(front.instance),
                     QString::fromStdString(front.className)) == PasteKeys::shiftInsert &&
        !(primary_.snapshot && holdsOurs(primary_))) {
        reader_->follow(detail::SelectionReader::Selection::primary);
    }
}

void TextInserter::standDown() {
    if (!reader_ || !pending_.isNull()) {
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
    std::erase_if(windows_, [&](const WindowText& text) {
        return now - text.at >= continuationWindow && !caretBeingRead(text.window);
    });
    const auto found = std::find_if(windows_.begin(), windows_.end(),
                                    [&](const WindowText& text) { return text.window == window; });
    if (found != windows_.end()) {
        return *found;
    }
    return windows_.emplace_back(WindowText{window, QString(), now, false, 0});
}

void TextInserter::releaseTransferEnds() {
    holdTransferEnds_ = false;
    for (std::uint64_t number : std::exchange(heldTransferEnds_, {})) {
        transferEnded(number);
    }
}

void TextInserter::insert(const QString& text) {
    const bool waiting = !pending_.isNull();
    pending_ = waiting ? pending_ + separator(pending_, text) + text : text;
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
    detail::touchProperty(display_.get(), clockWindow_.winId(), clockAtom_);
    pasteFallback_.start(kClockWait);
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
    } else if (type == XCB_SELECTION_REQUEST &&
               refuseLeftOut(*static_cast<const xcb_selection_request_event_t*>(message))) {
        return true;
    } else if (type == XCB_PROPERTY_NOTIFY && !pending_.isNull()) {
        const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
        if (change->window == clockWindow_.winId() && change->atom == clockAtom_) {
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
    } else if (type == XCB_SELECTION_REQUEST && awaitedSelection_ != 0) {
        // Qt answers once the filters let the request through: we only learn who asks.
        const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
        const bool fromTarget =
            awaitedClient_ == 0 || (request->requestor & ~resourceMask_) == awaitedClient_;
        const bool fromReader = reader_ && request->requestor == reader_->window();
        if (request->selection == awaitedSelection_ && fromTarget && !fromReader &&
            isTextTarget(request->target)) {
            // Clients from before ICCCM 2 give no property: the target is the property then.
            watch(request->requestor,
                  request->property != XCB_NONE ? request->property : request->target);
        }
    }
    return false;
}

void TextInserter::watch(uint32_t requestor, uint32_t property) {
    if (!watch_) {
        return;
    }
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(watch_.get(), requestor, XCB_CW_EVENT_MASK, &mask);
    // In force before Qt writes the answer: the round trip ends after the server has taken it.
    free(xcb_get_input_focus_reply(watch_.get(), xcb_get_input_focus(watch_.get()), nullptr));
    transfers_.push_back(Transfer{requestor, property});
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
    while (xcb_generic_event_t* event = xcb_poll_for_event(watch_.get())) {
        const std::unique_ptr<xcb_generic_event_t, decltype(&free)> owned(event, &free);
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
    if (done) {
        // After this turn: the requestor may ask once more (another format) before the restore.
        // A paste made meanwhile is not this transfer's to undo.
        const std::uint64_t number = pasteNumber_;
        fetchAwaited_ = false;
        if (!pending_.isNull()) {
            // The text waiting goes next, over the snapshot the restore would have put back.
            QMetaObject::invokeMethod(this, &TextInserter::tryPaste, Qt::QueuedConnection);
        }
        if (holdTransferEnds_) {
            heldTransferEnds_.push_back(number);
        } else {
            QMetaObject::invokeMethod(
                this, [this, number] { transferEnded(number); }, Qt::QueuedConnection);
        }
    }
}

void TextInserter::stopWatching() {
    if (watch_) {
        const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        for (const Transfer& transfer : transfers_) {
            xcb_change_window_attributes(watch_.get(), transfer.requestor, XCB_CW_EVENT_MASK,
                                         &none);
        }
        xcb_flush(watch_.get());
    }
    transfers_.clear();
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
        if (key.keycode != 0 && !ownKeys_.empty() && ownKeys_.front() == key.keycode) {
            ownKeys_.erase(ownKeys_.begin());
            continue;
        }
        if (key.effect == detail::TypedKey::Effect::none) {
            continue;
        }
        if (!focus) {
            focus = detail::focusedWindow(display_.get()).window;
        }
        if (*focus == 0) {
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
        snapshot.formats.emplace_back(type, std::move(data));
    }
    return snapshot;
}

bool TextInserter::holdsOurs(const Selection& selection) const {
    const bool owned = selection.mode == QClipboard::Clipboard ? clipboard()->ownsClipboard()
                                                               : clipboard()->ownsSelection();
    if (!selection.ours || clipboard()->mimeData(selection.mode) != selection.ours || !owned) {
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
    if (!reader_) {
        selection.fresh = takeSnapshot(selection.mode);
        return true;
    }
    if (!selection.reading) {
        selection.reading = true;
        reader_->take(readerSelection(selection.mode), [this, &selection](
                                                           detail::SelectionContents contents) {
            selection.reading = false;
            selection.fresh =
                Snapshot{std::move(contents.formats),
                         std::vector<uint32_t>(contents.leftOut.begin(), contents.leftOut.end())};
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
    selection.ours = mime.get();
    selection.restored = nullptr;
    clipboard()->setMimeData(mime.release(), selection.mode);
    if (display_) {
        selection.ownerWindow = detail::selectionOwner(display_.get(), selection.name);
    }
}

void TextInserter::tryPaste() {
    if (pending_.isNull() || !clockSeen_) {
        return;
    }
    const detail::FocusedWindow target =
        display_ ? detail::focusedWindow(display_.get()) : detail::FocusedWindow{};
    const PasteKeys keys = pasteKeysFor(QString::fromStdString(target.instance),
                                        QString::fromStdString(target.className));
    // Each asked for before waiting for any. The caret was asked about when the key went up,
    // within a budget shorter than the release's tail: its answer is in long before the text,
    // unless the model was quicker still.
    const bool clipboardReady = readyToHold(clipboard_);
    const bool primaryReady = keys != PasteKeys::shiftInsert || readyToHold(primary_);
    const bool caretKnown = target.window == 0 || !caretBeingRead(target.window);
    // Until the window fetched the last paste (or gave up on it): this comes again once it has, or
    // at the restore's fallback.
    if (clipboardReady && primaryReady && caretKnown && !fetchAwaited_) {
        paste(target, keys);
    }
}

void TextInserter::paste(const detail::FocusedWindow& target, PasteKeys keys) {
    QString text = std::exchange(pending_, QString());
    ++pasteNumber_;
    readTypedKeys();
    const auto now = std::chrono::steady_clock::now();
    // What stands before the caret where we know it; else no blank: one too few is easier
    // mended than a stray one at a line's start.
    if (target.window != 0) {
        if (const WindowText& before = windowText(target.window); before.known) {
            text.prepend(separator(before.end, text));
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
        detail::SentChord chord;
        switch (keys) {
            case PasteKeys::controlV:
                chord = detail::sendKeyChord(display_.get(), {XK_Control_L, XK_v});
                break;
            case PasteKeys::controlShiftV:
                chord = detail::sendKeyChord(display_.get(), {XK_Control_L, XK_Shift_L, XK_v});
                break;
            case PasteKeys::shiftInsert:
                chord = detail::sendKeyChord(display_.get(), {XK_Shift_L, XK_Insert});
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
    }
    if (target.window != 0) {
        // Only the end of the text decides the next blank.
        WindowText& after = windowText(target.window);
        after.end = text.right(kKeptEnd);
        after.known = true;
        after.at = now;
        ++after.version;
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
    if (snapshot->formats.empty()) {
        clipboard()->clear(selection.mode);
        return;
    }
    auto mime = std::make_unique<QMimeData>();
    for (auto& [type, data] : snapshot->formats) {
        mime->setData(type, data);
    }
    selection.restored = mime.get();
    selection.refused = std::move(snapshot->leftOut);
    clipboard()->setMimeData(mime.release(), selection.mode);
}

bool TextInserter::refuseLeftOut(const xcb_selection_request_event_t& request) {
    for (Selection* selection : {&clipboard_, &primary_}) {
        if (request.selection != selection->atom || !selection->restored || !watch_ ||
            std::find(selection->refused.begin(), selection->refused.end(), request.target) ==
                selection->refused.end() ||
            clipboard()->mimeData(selection->mode) != selection->restored) {
            continue;
        }
        // Qt would answer that it wrote the data, and write none: the window would take nothing
        // for the data it asked for, rather than ask for another format.
        xcb_selection_notify_event_t refusal{};
        refusal.response_type = XCB_SELECTION_NOTIFY;
        refusal.time = request.time;
        refusal.requestor = request.requestor;
        refusal.selection = request.selection;
        refusal.target = request.target;
        refusal.property = XCB_NONE;
        std::array<char, 32> sent{};  // every event is sent as 32 bytes
        static_assert(sizeof refusal <= sizeof sent);
        std::memcpy(sent.data(), &refusal, sizeof refusal);
        xcb_send_event(watch_.get(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, sent.data());
        xcb_flush(watch_.get());
        return true;
    }
    return false;
}

void TextInserter::transferEnded(std::uint64_t number) {
    // A text waiting to be pasted takes the clipboard over as it is.
    if (number == pasteNumber_ && pending_.isNull()) {
        restore();
    }
}

void TextInserter::fallbackReached() {
    if (pending_.isNull()) {
        restore();
        return;
    }
    // The text waiting goes over ours, as after a fetch: the user's clipboard comes back once,
    // after the last paste.
    fetchAwaited_ = false;
    tryPaste();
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
    // The next paste need not wait. The clipboard still comes back at the fallback: nothing tells
    // when our window has read all it wants of it.
    fetchAwaited_ = false;
    if (!pending_.isNull()) {
        // After the read: the text is in the middle of being handed over.
        QMetaObject::invokeMethod(this, &TextInserter::tryPaste, Qt::QueuedConnection);
    }
}

void TextInserter::restore() {
    restoreTimer_.stop();
    fetchAwaited_ = false;
    if (!pending_.isNull()) {
        QMetaObject::invokeMethod(this, &TextInserter::tryPaste, Qt::QueuedConnection);
    }
    stopWatching();
    putBack(clipboard_);
    putBack(primary_);
    if (spareKey_) {
        detail::unmapSpareKey(display_.get(), std::exchange(spareKey_, 0));
    }
}

}  // namespace quillora

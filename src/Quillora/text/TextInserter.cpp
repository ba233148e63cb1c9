#include "quillora/text/TextInserter.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QStringList>
#include <QStringView>

#include <algorithm>
#include <string_view>

#include <xcb/xproto.h>

#include "XDisplay.h"

// Only the keysym names: no Xlib declarations that would clash with Qt's.
#include <X11/keysym.h>

namespace quillora {

namespace {

// Without an answer from the X server (which does not happen on a live connection) the paste
// goes ahead after this long anyway.
constexpr std::chrono::milliseconds kClockWait{1000};

QClipboard* clipboard() {
    return QGuiApplication::clipboard();
}

// Qt offers an image a second time under its own type, as an object rather than bytes; the
// image/... formats beside it carry the same picture.
bool isQtOnlyType(const QString& type) {
    return type == QLatin1String("application/x-qt-image");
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

TextInserter::TextInserter(std::chrono::milliseconds restoreDelay, QObject* parent)
    : QObject(parent), restoreDelay_(restoreDelay) {
    restoreTimer_.setSingleShot(true);
    connect(&restoreTimer_, &QTimer::timeout, this, &TextInserter::restore);
    pasteFallback_.setSingleShot(true);
    connect(&pasteFallback_, &QTimer::timeout, this, &TextInserter::paste);
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        display_ = detail::openDisplay();
    }
    if (display_) {
        clockWindow_.create();
        clockAtom_ = detail::internAtom(display_.get(), "_QUILLORA_CLOCK");
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
}

TextInserter::~TextInserter() {
    if (display_) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    if (clipboard_.snapshot || primary_.snapshot) {
        restore();
    }
}

void TextInserter::insert(const QString& text) {
    const bool waiting = !pending_.isNull();
    pending_ = waiting ? pending_ + separator(pending_, text) + text : text;
    if (waiting) {
        return;
    }
    if (!display_) {
        QMetaObject::invokeMethod(this, &TextInserter::paste, Qt::QueuedConnection);
        return;
    }
    // Qt stamps its clipboard requests with the time of the last X event it saw, which may be
    // older than the user's latest copy in another application: the server would then ignore
    // our claim on the clipboard (and a strict owner our requests for its data), and the user's
    // text would be pasted instead of ours. A property change on a window of Qt's brings it the
    // server's current time; the paste waits until Qt has seen it.
    detail::touchProperty(display_.get(), clockWindow_.winId(), clockAtom_);
    pasteFallback_.start(kClockWait);
}

bool TextInserter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (pending_.isNull() || eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) {
        return false;
    }
    const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
    if (change->window == clockWindow_.winId() && change->atom == clockAtom_) {
        // Qt takes the time from this event once the filters let it through.
        pasteFallback_.stop();
        QMetaObject::invokeMethod(this, &TextInserter::paste, Qt::QueuedConnection);
    }
    return false;
}

TextInserter::Snapshot TextInserter::takeSnapshot(QClipboard::Mode mode) {
    Snapshot snapshot;
    const QMimeData* current = clipboard()->mimeData(mode);
    if (!current) {
        return snapshot;
    }
    for (const QString& type : current->formats()) {
        if (isQtOnlyType(type)) {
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
    const bool owned = selection.mode == QClipboard::Clipboard ? clipboard()->ownsClipboard()
                                                               : clipboard()->ownsSelection();
    if (!selection.ours || clipboard()->mimeData(selection.mode) != selection.ours || !owned) {
        return false;
    }
    // Qt learns of a new owner only when it reads that event; the server knows already.
    return !display_ ||
           detail::selectionOwner(display_.get(), selection.name) == selection.ownerWindow;
}

void TextInserter::hold(Selection& selection, const QString& text) {
    // With a restore pending the selection holds our previous text: the snapshot to go back to
    // is the one taken before it.
    if (!selection.snapshot || !holdsOurs(selection)) {
        selection.snapshot = takeSnapshot(selection.mode);
    }
    auto mime = std::make_unique<QMimeData>();
    mime->setText(text);
    mime->setData(QString::fromLatin1(transientType), QByteArray(""));
    mime->setData(QString::fromLatin1(passwordManagerHintType), QByteArray("secret"));
    selection.ours = mime.get();
    clipboard()->setMimeData(mime.release(), selection.mode);
    if (display_) {
        selection.ownerWindow = detail::selectionOwner(display_.get(), selection.name);
    }
}

void TextInserter::paste() {
    if (pending_.isNull()) {
        return;
    }
    QString text = std::exchange(pending_, QString());
    const detail::FocusedWindow target =
        display_ ? detail::focusedWindow(display_.get()) : detail::FocusedWindow{};
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(lastPastes_,
                  [&](const LastPaste& paste) { return now - paste.at >= continuationWindow; });
    const auto previous =
        std::find_if(lastPastes_.begin(), lastPastes_.end(), [&](const LastPaste& paste) {
            return target.window != 0 && paste.window == target.window;
        });
    if (previous != lastPastes_.end()) {
        text.prepend(separator(previous->text, text));
    }
    const PasteKeys keys = pasteKeysFor(QString::fromStdString(target.instance),
                                        QString::fromStdString(target.className));
    hold(clipboard_, text);
    if (keys == PasteKeys::shiftInsert) {
        hold(primary_, text);
    }
    if (display_) {
        switch (keys) {
            case PasteKeys::controlV:
                detail::sendKeyChord(display_.get(), {XK_Control_L, XK_v});
                break;
            case PasteKeys::controlShiftV:
                detail::sendKeyChord(display_.get(), {XK_Control_L, XK_Shift_L, XK_v});
                break;
            case PasteKeys::shiftInsert:
                detail::sendKeyChord(display_.get(), {XK_Shift_L, XK_Insert});
                break;
        }
    }
    if (previous != lastPastes_.end()) {
        *previous = LastPaste{target.window, text, now};
    } else if (target.window != 0) {
        lastPastes_.push_back(LastPaste{target.window, text, now});
    }
    restoreTimer_.start(restoreDelay_);
}

void TextInserter::putBack(Selection& selection) {
    std::optional<Snapshot> snapshot = std::exchange(selection.snapshot, std::nullopt);
    const bool ours = holdsOurs(selection);
    selection.ours = nullptr;
    if (!snapshot || !ours) {
        return;
    }
    if (snapshot->empty()) {
        clipboard()->clear(selection.mode);
        return;
    }
    auto mime = std::make_unique<QMimeData>();
    for (auto& [type, data] : *snapshot) {
        mime->setData(type, data);
    }
    clipboard()->setMimeData(mime.release(), selection.mode);
}

void TextInserter::restore() {
    restoreTimer_.stop();
    putBack(clipboard_);
    putBack(primary_);
}

}  // namespace quillora

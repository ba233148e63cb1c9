#include "text/SelectionReader.h"

#include <QMetaObject>

#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "text/XDisplay.h"
#include "vevidocore/UniqueFd.h"

// Xlib's macros clash with Qt's names: after every Qt header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace quillora::detail {

namespace {

using Clock = std::chrono::steady_clock;

struct Command {
    using Kind = SelectionReader::Order;
    int selection = 0;
    Kind kind = Kind::follow;
    std::uint64_t ticket = 0;
};

// A reading whose selection kept changing while someone waited for it is handed over after this
// many: the last of them is as good as any.
constexpr int kMostReadsForTakers = 3;
constexpr std::size_t kPropertySets = 4;

}  // namespace

bool isProtocolTarget(std::string_view target) {
    // ICCCM's side-effect and meta targets, the clipboard manager's, and those whose answer is a
    // server resource (an atom, a window, a pixmap) that means nothing once the owner is gone.
    static constexpr std::string_view kTargets[] = {
        "TARGETS",
        "MULTIPLE",
        "TIMESTAMP",
        "SAVE_TARGETS",
        "DELETE",
        "INCR",
        "INSERT_SELECTION",
        "INSERT_PROPERTY",
        "ATOM",
        "ATOM_PAIR",
        "INTEGER",
        "PIXMAP",
        "BITMAP",
        "DRAWABLE",
        "COLORMAP",
        "WINDOW",
        "CLIENT_WINDOW",
        "LENGTH",
        "LIST_LENGTH",
        "HOST_NAME",
        "USER",
        "PROCESS",
        "TASK",
        "NAME",
        "CLASS",
        "OWNER_OS",
        "LINE_NUMBER",
        "COLUMN_NUMBER",
        "CHARACTER_POSITION",
        "SPAN",
        "IP_ADDRESS",
        "DECNET_ADDRESS",
    };
    return std::find(std::begin(kTargets), std::end(kTargets), target) != std::end(kTargets);
}

struct SelectionReader::Shared {
    XDisplay display;
    Window window = None;
    int fixesEvent = 0;
    std::chrono::milliseconds answerWait{};
    vevidocore::UniqueFd wake;  // an eventfd that ends the thread's wait
    std::mutex mutex;
    std::vector<Command> commands;
};

namespace {

// One format asked of the owner.
struct Request {
    enum class State { asked, inPieces, done, failed };
    Atom target = None;
    std::string name;
    Atom property = None;
    State state = State::asked;
    Atom type = None;  // of the answer
    QByteArray bytes;
    Clock::time_point since;  // asked, or its last piece came
};

struct Reading {
    std::size_t propertySet = 0;
    std::uint64_t changesAtStart = 0;
    bool listed = false;  // the owner's list of targets is in, and the formats are asked
    Clock::time_point started;
    Clock::time_point lastAnswer;  // the owner's latest answer to any of it
    std::vector<Request> requests;

    bool finished() const {
        return listed && std::all_of(requests.begin(), requests.end(), [](const Request& r) {
                   return r.state == Request::State::done || r.state == Request::State::failed;
               });
    }
};

struct Source {
    Atom atom = None;
    std::string name;
    // The properties the owner answers into, made as needed: for each of a few readings in turn
    // (an answer to a reading given up does not land in the next), the list of targets first and
    // then one for each format.
    std::array<std::vector<Atom>, kPropertySets> properties;
    std::size_t readings = 0;
    Clock::time_point followUntil;
    std::vector<std::uint64_t> takers;
    Clock::time_point takenAt;            // when the first of the takers came
    std::uint64_t changes = 0;            // told by XFixes
    std::optional<std::uint64_t> readAt;  // the changes when the reading of `data` began
    SelectionContents data;
    std::optional<Reading> reading;
    int readsForTakers = 0;
};

// A window property read whole and deleted; nothing when it is not there.
struct Property {
    Atom type = None;
    int format = 0;
    QByteArray bytes;         // format 8
    std::vector<Atom> atoms;  // format 32
};

std::optional<Property> takeProperty(Display* display, Window window, Atom property) {
    Property result;
    long offset = 0;  // in 32-bit units
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // Deleted by the call that reads its end: an owner sending pieces then writes the next.
        if (XGetWindowProperty(display, window, property, offset, 1L << 20, True, AnyPropertyType,
                               &type, &format, &items, &after, &data) != Success) {
            return std::nullopt;
        }
        const std::unique_ptr<unsigned char, decltype(&XFree)> owned(data, &XFree);
        if (type == None) {
            return std::nullopt;
        }
        result.type = type;
        result.format = format;
        if (format == 8) {
            result.bytes.append(reinterpret_cast<const char*>(data), static_cast<qsizetype>(items));
        } else if (format == 32) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            result.atoms.insert(result.atoms.end(), values, values + items);
        }
        offset += static_cast<long>(items * static_cast<unsigned long>(format / 8) / 4);
        if (after == 0) {
            return result;
        }
    }
}

// The names of a text, which Qt offers its text under again.
bool isTextTarget(std::string_view name) {
    return name == "UTF8_STRING" || name == "text/plain" || name == "STRING" || name == "TEXT";
}

// The targets worth reading among those offered, in their order. The text is read in its best
// form only: Qt offers it again under each of its names.
std::vector<std::string> dataTargets(const std::vector<std::string>& offered) {
    const auto has = [&](std::string_view name) {
        return std::find(offered.begin(), offered.end(), name) != offered.end();
    };
    const bool utf8 = has("UTF8_STRING");
    std::vector<std::string> wanted;
    for (const std::string& name : offered) {
        const bool skip =
            isProtocolTarget(name) ||
            // Qt's picture as an object; the image/... formats beside it hold its bytes.
            name == "application/x-qt-image" ||
            ((name == "STRING" || name == "text/plain") && utf8) ||
            (name == "STRING" && has("text/plain")) ||
            (name == "TEXT" && (utf8 || has("STRING") || has("text/plain"))) ||
            (name == "text/x-moz-url" && has("text/uri-list"));
        if (!skip && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) {
            wanted.push_back(name);
        }
    }
    return wanted;
}

class Worker {
public:
    using Deliver = std::function<void(std::uint64_t, SelectionContents)>;

    Worker(SelectionReader::Shared& shared, Deliver deliver)
        : shared_(shared), display_(shared.display.get()), deliver_(std::move(deliver)) {
        targets_ = XInternAtom(display_, "TARGETS", False);
        incr_ = XInternAtom(display_, "INCR", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        const char* names[2] = {"CLIPBOARD", "PRIMARY"};
        for (std::size_t i = 0; i < sources_.size(); ++i) {
            sources_[i].name = names[i];
            sources_[i].atom = XInternAtom(display_, names[i], False);
        }
    }

    void run(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            if (XPending(display_) == 0) {
                pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0},
                                 {shared_.wake.get(), POLLIN, 0}};
                poll(fds, 2, timeout());
            }
            if (stop.stop_requested()) {
                return;
            }
            std::uint64_t wakes = 0;
            if (::read(shared_.wake.get(), &wakes, sizeof wakes) < 0) {
                wakes = 0;  // none pending
            }
            std::vector<Command> commands;
            {
                std::lock_guard lock(shared_.mutex);
                commands.swap(shared_.commands);
            }
            bool taking = false;
            for (const Command& command : commands) {
                Source& source = sources_[static_cast<std::size_t>(command.selection)];
                switch (command.kind) {
                    case Command::Kind::take:
                        if (source.takers.empty()) {
                            source.takenAt = Clock::now();
                        }
                        source.takers.push_back(command.ticket);
                        taking = true;
                        break;
                    case Command::Kind::follow:
                        source.followUntil = Clock::now() + SelectionReader::followFor;
                        break;
                    case Command::Kind::stop:
                        // Whoever still waits is served; else nothing of it is kept or read.
                        source.followUntil = {};
                        if (source.takers.empty()) {
                            source.reading.reset();
                            source.data = {};
                            source.readAt.reset();
                        }
                        break;
                }
            }
            // A round trip: every change the server made before the take is in the queue after
            // it, so a reading that is still current is known to be.
            if (taking) {
                XSync(display_, False);
            }
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            const Clock::time_point now = Clock::now();
            for (Source& source : sources_) {
                expire(source, now);
                step(source, now);
            }
            XFlush(display_);
        }
    }

private:
    // The owner is waited for only while someone waits for the reading, and as long as it keeps
    // answering: a format it has not answered for the answer wait since it was asked, and since
    // the owner's latest answer, is left out. An owner that answers nothing (not even the list
    // of its targets) gets the answer wait from the take: it may have been busy while the user
    // spoke.
    std::optional<Clock::time_point> deadline(const Source& source) const {
        if (!source.reading || source.takers.empty()) {
            return std::nullopt;
        }
        const Reading& reading = *source.reading;
        if (!reading.listed) {
            return std::max(reading.started, source.takenAt) + shared_.answerWait;
        }
        std::optional<Clock::time_point> next;
        for (const Request& request : reading.requests) {
            if (request.state == Request::State::asked ||
                request.state == Request::State::inPieces) {
                const Clock::time_point due =
                    std::max(request.since, reading.lastAnswer) + shared_.answerWait;
                next = next ? std::min(*next, due) : due;
            }
        }
        return next;
    }

    // Until the next deadline; -1 for none.
    int timeout() const {
        std::optional<Clock::time_point> next;
        for (const Source& source : sources_) {
            if (const auto due = deadline(source); due && (!next || *due < *next)) {
                next = due;
            }
        }
        if (!next) {
            return -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
    }

    Source* sourceOf(Atom selection) {
        for (Source& source : sources_) {
            if (source.atom == selection) {
                return &source;
            }
        }
        return nullptr;
    }

    void handle(XEvent& event) {
        if (event.type == shared_.fixesEvent + XFixesSelectionNotify) {
            const auto& change = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (Source* source = sourceOf(change.selection)) {
                ++source->changes;
            }
        } else if (event.type == SelectionNotify) {
            const XSelectionEvent& answer = event.xselection;
            Source* source = sourceOf(answer.selection);
            if (!source || !source->reading) {
                return;
            }
            Reading& reading = *source->reading;
            if (!reading.listed) {
                if (answer.target == targets_ &&
                    (answer.property == None ||
                     answer.property == propertyFor(*source, reading.propertySet, 0))) {
                    askFormats(*source, answer.property);
                }
                return;
            }
            for (Request& request : reading.requests) {
                if (request.state == Request::State::asked && request.target == answer.target &&
                    (answer.property == None || answer.property == request.property)) {
                    reading.lastAnswer = Clock::now();
                    answered(request, answer.property != None);
                    return;
                }
            }
        } else if (event.type == PropertyNotify && event.xproperty.state == PropertyNewValue &&
                   event.xproperty.window == shared_.window) {
            for (Source& source : sources_) {
                if (!source.reading) {
                    continue;
                }
                for (Request& request : source.reading->requests) {
                    if (request.state == Request::State::inPieces &&
                        request.property == event.xproperty.atom) {
                        source.reading->lastAnswer = Clock::now();
                        piece(request);
                        return;
                    }
                }
            }
        }
    }

    // The owner's list of targets came (or it refused to give one): the data targets in it are
    // asked all at once, each into a property of its own.
    void askFormats(Source& source, Atom property) {
        Reading& reading = *source.reading;
        reading.listed = true;
        std::vector<std::string> offered;
        const std::optional<Property> list =
            property == None ? std::nullopt : takeProperty(display_, shared_.window, property);
        if (list && list->format == 32 && !list->atoms.empty()) {
            std::vector<Atom> atoms = list->atoms;
            std::vector<char*> names(atoms.size(), nullptr);
            if (XGetAtomNames(display_, atoms.data(), static_cast<int>(atoms.size()),
                              names.data())) {
                for (char* name : names) {
                    if (name) {
                        offered.emplace_back(name);
                        XFree(name);
                    }
                }
            }
        } else if (!list) {
            // An owner from before TARGETS: its text, where it has one.
            offered = {"UTF8_STRING", "STRING"};
        }
        const Clock::time_point now = Clock::now();
        reading.lastAnswer = now;
        const std::vector<std::string> wanted = dataTargets(offered);
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            Request request;
            request.name = wanted[i];
            request.target = XInternAtom(display_, request.name.c_str(), False);
            request.property = propertyFor(source, reading.propertySet, i + 1);
            request.since = now;
            XConvertSelection(display_, source.atom, request.target, request.property,
                              shared_.window, CurrentTime);
            reading.requests.push_back(std::move(request));
        }
    }

    Atom propertyFor(Source& source, std::size_t set, std::size_t index) {
        std::vector<Atom>& properties = source.properties[set];
        while (properties.size() <= index) {
            const std::string name = "_QUILLORA_" + source.name + "_" + std::to_string(set) + "_" +
                                     std::to_string(properties.size());
            properties.push_back(XInternAtom(display_, name.c_str(), False));
        }
        return properties[index];
    }

    void answered(Request& request, bool given) {
        const std::optional<Property> value =
            given ? takeProperty(display_, shared_.window, request.property) : std::nullopt;
        if (!value) {
            request.state = Request::State::failed;
        } else if (value->type == incr_) {
            // Too large for one answer: the pieces follow, each once the last is taken.
            request.state = Request::State::inPieces;
            request.since = Clock::now();
        } else if (value->format != 8) {
            request.state = Request::State::failed;  // not bytes: no data to keep
        } else {
            request.type = value->type;
            request.bytes = value->bytes;
            request.state = Request::State::done;
        }
    }

    void piece(Request& request) {
        const std::optional<Property> value =
            takeProperty(display_, shared_.window, request.property);
        if (!value) {
            return;
        }
        if (value->bytes.isEmpty() && value->atoms.empty()) {
            request.state = Request::State::done;  // the empty piece ends it
            return;
        }
        if (value->format != 8) {
            request.state = Request::State::failed;
            return;
        }
        request.type = value->type;
        request.bytes += value->bytes;
        request.since = Clock::now();
    }

    // An owner that does not answer in time is not waited for any longer.
    void expire(Source& source, Clock::time_point now) const {
        const std::optional<Clock::time_point> due = deadline(source);
        if (!due || now < *due) {
            return;
        }
        Reading& reading = *source.reading;
        if (!reading.listed) {
            reading.listed = true;  // it answers nothing: there is nothing to be had of it
            return;
        }
        for (Request& request : reading.requests) {
            if ((request.state == Request::State::asked ||
                 request.state == Request::State::inPieces) &&
                now >= std::max(request.since, reading.lastAnswer) + shared_.answerWait) {
                request.state = Request::State::failed;
            }
        }
    }

    SelectionContents assemble(const Reading& reading) const {
        SelectionContents contents;
        SelectionData& data = contents.formats;
        bool text = false;
        for (const Request& request : reading.requests) {
            if (request.state != Request::State::done) {
                continue;
            }
            QString format = QString::fromStdString(request.name);
            QByteArray bytes = request.bytes;
            if (isTextTarget(request.name)) {
                // Qt takes the text as "text/plain", in UTF-8; STRING is Latin-1.
                if (text || (request.name == "TEXT" && request.type != XA_STRING &&
                             request.type != utf8_)) {
                    continue;
                }
                if (request.type == XA_STRING) {
                    bytes = QString::fromLatin1(bytes).toUtf8();
                }
                format = QStringLiteral("text/plain");
                text = true;
            }
            data.emplace_back(std::move(format), std::move(bytes));
        }
        return contents;
    }

    void step(Source& source, Clock::time_point now) {
        // A reading may be over as soon as it starts (nobody holds the selection).
        for (;;) {
            // A reading of what the selection held before is of no use: it is given up.
            if (source.reading && source.reading->changesAtStart != source.changes) {
                source.reading.reset();
            }
            if (source.reading) {
                if (!source.reading->finished()) {
                    return;
                }
                source.data = assemble(*source.reading);
                source.readAt = source.reading->changesAtStart;
                source.reading.reset();
            }
            const bool current = source.readAt == source.changes;
            if (!source.takers.empty() &&
                (current || source.readsForTakers >= kMostReadsForTakers)) {
                for (std::uint64_t ticket : source.takers) {
                    deliver_(ticket, source.data);
                }
                source.takers.clear();
                source.data = {};
                source.readAt.reset();
                source.followUntil = {};
                source.readsForTakers = 0;
                return;
            }
            if (current || (source.takers.empty() && now >= source.followUntil)) {
                return;
            }
            if (!source.takers.empty()) {
                ++source.readsForTakers;
            }
            startReading(source, now);
        }
    }

    void startReading(Source& source, Clock::time_point now) {
        Reading reading;
        reading.propertySet = source.readings++ % kPropertySets;
        reading.changesAtStart = source.changes;
        reading.started = now;
        if (XGetSelectionOwner(display_, source.atom) == None) {
            reading.listed = true;  // nobody holds it: nothing to read
        } else {
            XConvertSelection(display_, source.atom, targets_,
                              propertyFor(source, reading.propertySet, 0), shared_.window,
                              CurrentTime);
        }
        source.reading = std::move(reading);
    }

    SelectionReader::Shared& shared_;
    Display* display_;
    Deliver deliver_;
    Atom targets_ = None;
    Atom incr_ = None;
    Atom utf8_ = None;
    std::array<Source, 2> sources_;
};

}  // namespace

std::unique_ptr<SelectionReader> SelectionReader::open(std::chrono::milliseconds answerWait) {
    auto shared = std::make_unique<Shared>();
    shared->display = openDisplay();
    Display* display = shared->display.get();
    int error = 0;
    if (!display || !XFixesQueryExtension(display, &shared->fixesEvent, &error)) {
        return nullptr;
    }
    int major = 0;
    int minor = 0;
    if (!XFixesQueryVersion(display, &major, &minor) || major < 1) {
        return nullptr;
    }
    shared->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!shared->wake) {
        return nullptr;
    }
    shared->answerWait = answerWait;
    shared->window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, shared->window, PropertyChangeMask);
    for (const char* name : {"CLIPBOARD", "PRIMARY"}) {
        XFixesSelectSelectionInput(display, shared->window, XInternAtom(display, name, False),
                                   XFixesSetSelectionOwnerNotifyMask |
                                       XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
    }
    XSync(display, False);
    return std::make_unique<SelectionReader>(std::move(shared));
}

SelectionReader::SelectionReader(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {
    thread_ = std::jthread([this](const std::stop_token& stop) {
        Worker worker(*shared_, [this](std::uint64_t ticket, SelectionContents contents) {
            QMetaObject::invokeMethod(
                this,
                [this, ticket, contents = std::move(contents)]() mutable {
                    deliver(ticket, std::move(contents));
                },
                Qt::QueuedConnection);
        });
        worker.run(stop);
    });
}

SelectionReader::~SelectionReader() {
    thread_.request_stop();
    wake();
    thread_.join();
}

void SelectionReader::follow(Selection selection) {
    send(selection, Command::Kind::follow, 0);
}

void SelectionReader::stopFollowing(Selection selection) {
    send(selection, Command::Kind::stop, 0);
}

void SelectionReader::take(Selection selection, std::function<void(SelectionContents)> done) {
    const std::uint64_t ticket = nextTicket_++;
    takers_.emplace(ticket, std::move(done));
    send(selection, Command::Kind::take, ticket);
}

unsigned long SelectionReader::window() const {
    return shared_->window;
}

void SelectionReader::send(Selection selection, Order order, std::uint64_t ticket) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->commands.push_back({static_cast<int>(selection), order, ticket});
    }
    wake();
}

void SelectionReader::wake() {
    const std::uint64_t one = 1;
    if (::write(shared_->wake.get(), &one, sizeof one) < 0) {
        // The counter is full: the thread is awake anyway.
    }
}

void SelectionReader::deliver(std::uint64_t ticket, SelectionContents contents) {
    const auto taker = takers_.find(ticket);
    if (taker == takers_.end()) {
        return;
    }
    std::function<void(SelectionContents)> done = std::move(taker->second);
    takers_.erase(taker);
    done(std::move(contents));
}

}  // namespace quillora::detail

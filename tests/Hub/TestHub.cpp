/*
 * Serves a fake hub HTTP API on loopback for tests, using two cpp-httplib servers: the "hub"
 * answers listings, whoami and resolve requests, and the "cdn" content store serves large files
 * that the hub redirects to. Both share one State behind a mutex. It holds the repositories, whose
 * files are kept in memory or read from disk, a commit hash recomputed from the file list on each
 * change, moved repositories, accounts, an optional required token, queued Fault entries and every
 * request received. Each request goes through one pre-routing handler, which records it, takes the
 * first matching Fault, routes and answers it, and then applies the Fault's headers. Faults can
 * replace the status, stall or cut a body, send an endless body or ignore ranges. The destructor
 * releases stalls, stops both server loops and joins their threads.
 */
#include "TestHub.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace hub::testing {

namespace {

// Hashes the parts as one concatenated input and returns the digest in lowercase hex, two
// characters per byte, so SHA-256 gives 64 characters and SHA-1 gives 40.
std::string hexDigest(const EVP_MD* kind, std::initializer_list<std::string_view> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex(context.get(), kind, nullptr);
    for (std::string_view part : parts) {
        EVP_DigestUpdate(context.get(), part.data(), part.size());
    }
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

// Reads the whole file as bytes and throws runtime_error when it cannot be opened.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("test hub cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string jsonString(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            quoted += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Percent-decoding: a '%' followed by two more characters becomes the byte those two hex digits
// give, so "a%2Fb" turns into "a/b". A '%' too close to the end stays literal, and '+' is not
// turned into a space.
std::string decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits on '/' and drops empty segments, so "/api//x/" gives {"api", "x"}.
std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        if (slash != 0) {
            parts.emplace_back(path.substr(0, slash));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// Joins parts[from, to) with '/'; it is empty when from >= to.
std::string joined(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        text += (i == from ? "" : "/") + parts[i];
    }
    return text;
}

// The key used for every per-repository map and for content-store URLs, as in
// "models/owner/model".
std::string repoKey(const Repo& repo) {
    return std::string(rawValue(repo.type)) + "/" + repo.id;
}

// Exactly one of `content` and `source` is used. A folder's files are hashed once when added and
// then read from disk for every response.
struct StoredFile {
    std::shared_ptr<const std::string> content;  // in memory, or
    std::filesystem::path source;                // read from disk when served
    std::size_t size = 0;
    std::string sha256;
    std::string gitHash;
    bool large = false;

    // Returns at most `length` bytes; near the end of the file it returns fewer, because the disk
    // read is cut to gcount().
    std::string slice(std::size_t offset, std::size_t length) const {
        if (content) {
            return content->substr(offset, length);
        }
        std::ifstream file(source, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset));
        std::string bytes(length, '\0');
        file.read(bytes.data(), static_cast<std::streamsize>(length));
        bytes.resize(static_cast<std::size_t>(file.gcount()));
        return bytes;
    }
};

// gitHash is SHA-1 over "blob <size>", a NUL byte and the content, the git blob id; for "{}" the
// input is "blob 2", NUL, "{}".
StoredFile storedFile(std::string content, std::filesystem::path source, bool large) {
    StoredFile file;
    file.size = content.size();
    file.sha256 = hexDigest(EVP_sha256(), {content});
    file.gitHash = hexDigest(
        EVP_sha1(), {fmt::format("blob {}", content.size()), std::string_view("\0", 1), content});
    file.large = large;
    if (source.empty()) {
        file.content = std::make_shared<const std::string>(std::move(content));
    } else {
        file.source = std::move(source);
    }
    return file;
}

// `revisions` always holds "main" and the current commit, plus names added by addRevision; every
// revision serves the same files.
struct StoredRepo {
    std::map<std::string, StoredFile> files;
    std::set<std::string> revisions{"main"};
    std::string commit;
};

// A request's place in the API.
struct Route {
    // `unknown` stays in place whenever no rule below matches, and answer() turns it into a 404.
    enum class Kind { listing, whoami, resolve, contentStore, unknown } kind = Kind::unknown;
    Repo repo{""};
    std::string revision;
    std::string path;
    // Kept undecoded so that a redirect for a moved repository can replace it as it stands in the
    // target.
    std::string rawRepoId;  // as it stands in the target
};

// The query string is dropped first, so `?expires=1` on content-store URLs has no effect on
// routing.
Route route(const std::string& target, bool contentStore) {
    const std::string path = target.substr(0, target.find('?'));
    const std::vector<std::string> parts = segments(path);
    Route found;
    if (contentStore) {
        // /cdn/{type}/{id}/resolve-cache/{commit}/{path}
        const auto marker = std::find(parts.begin(), parts.end(), "resolve-cache");
        // Needs a commit and at least one path segment after the marker. An unknown type falls
        // back to models, so "/cdn/models/owner/model/resolve-cache/abc/sub/w.bin" gives
        // owner/model, revision abc and path sub/w.bin.
        if (parts.size() >= 2 && parts[0] == "cdn" && marker != parts.end() &&
            marker + 2 < parts.end()) {
            const auto at = static_cast<std::size_t>(marker - parts.begin());
            found.kind = Route::Kind::contentStore;
            found.repo = Repo(decoded(joined(parts, 2, at)),
                              repoTypeFromRawValue(parts[1]).value_or(RepoType::models));
            found.revision = decoded(parts[at + 1]);
            found.path = decoded(joined(parts, at + 2, parts.size()));
        }
        return found;
    }
    // Only exactly "/api/whoami-v2" matches.
    if (parts.size() == 2 && parts[0] == "api" && parts[1] == "whoami-v2") {
        found.kind = Route::Kind::whoami;
        return found;
    }
    // Matches "/api/{type}/{id...}/revision/{rev}"; five parts is the least that leaves an id of
    // one segment. An unknown type returns the route as unknown.
    if (parts.size() >= 5 && parts[0] == "api" && parts[parts.size() - 2] == "revision") {
        if (const auto type = repoTypeFromRawValue(parts[1])) {
            found.kind = Route::Kind::listing;
            found.rawRepoId = joined(parts, 2, parts.size() - 2);
            found.repo = Repo(decoded(found.rawRepoId), *type);
            found.revision = decoded(parts.back());
        }
        return found;
    }
    const auto marker = std::find(parts.begin(), parts.end(), "resolve");
    // The first "resolve" segment is the marker. For "/owner/model/resolve/main/config.json" the
    // repo is models owner/model, the revision is main and the path is config.json.
    if (marker == parts.end() || parts.end() - marker < 3) {  // revision and path follow
        return found;
    }
    std::size_t idStart = 0;
    RepoType type = RepoType::models;
    if (parts[0] == "datasets" || parts[0] == "spaces") {
        type = *repoTypeFromRawValue(parts[0]);
        idStart = 1;
    }
    const auto at = static_cast<std::size_t>(marker - parts.begin());
    // A marker at the start, or right after "datasets" or "spaces", leaves an empty id, so the
    // route stays unknown.
    if (at <= idStart) {
        return found;
    }
    found.kind = Route::Kind::resolve;
    found.rawRepoId = joined(parts, idStart, at);
    found.repo = Repo(decoded(found.rawRepoId), type);
    found.revision = decoded(parts[at + 1]);
    found.path = decoded(joined(parts, at + 2, parts.size()));
    return found;
}

// Handles one range only. A missing prefix, several ranges or no dash give nullopt with `invalid`
// false, and the full body is served. For size 10, "bytes=4-" gives (4,9), "bytes=-3" gives (7,9),
// "bytes=8-20" is clamped to (8,9), and "bytes=10-" sets `invalid` and leads to a 416.
std::optional<std::pair<std::size_t, std::size_t>> parseRange(const std::string& header,
                                                              std::size_t size, bool& invalid) {
    invalid = false;
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix) || header.find(',') != std::string::npos) {
        return std::nullopt;
    }
    const std::string byteRange = header.substr(prefix.size());
    const std::size_t dash = byteRange.find('-');
    if (dash == std::string::npos) {
        return std::nullopt;
    }
    const std::string first = byteRange.substr(0, dash);
    const std::string last = byteRange.substr(dash + 1);
    std::size_t start = 0;
    std::size_t end = size == 0 ? 0 : size - 1;
    if (first.empty()) {
        const std::size_t suffix = std::stoull(last);
        start = suffix >= size ? 0 : size - suffix;
    } else {
        start = std::stoull(first);
        if (!last.empty()) {
            end = std::min<std::size_t>(std::stoull(last), end);
        }
    }
    // For an empty file every range is invalid, because start 0 is not below size 0.
    if (start >= size || start > end) {
        invalid = true;
        return std::nullopt;
    }
    return std::pair{start, end};
}

}  // namespace

// Header names match case-insensitively and the first match wins. The length check is needed
// because strncasecmp compares only name.size() characters, so without it "Range" would also match
// a longer name starting with it.
std::optional<std::string> TestRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (field.size() == name.size() &&
            strncasecmp(field.data(), name.data(), name.size()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// `mutex` guards every field up to `requests`; the servers, ports and threads are set in the
// constructor and then left alone.
struct TestHub::State {
    mutable std::mutex mutex;
    std::condition_variable stallEnded;
    std::condition_variable stallBegan;
    // A release generation: a stall waits for it to change, so releaseStalls frees only the stalls
    // already waiting.
    std::uint64_t releases = 0;
    // Counts every stall begun since construction and never goes down; waitUntilStalled compares
    // against it.
    std::size_t stalls = 0;
    bool stopping = false;
    // Set when a server's loop has returned.
    std::condition_variable loopEnded;
    bool hubEnded = false;
    bool contentStoreEnded = false;

    std::map<std::string, StoredRepo> repos;
    std::map<std::string, Repo> moved;
    std::map<std::string, std::string> accounts;
    std::optional<std::string> requiredToken;
    bool listingNamesCommit = true;
    std::vector<Fault> faults;
    std::vector<TestRequest> requests;

    httplib::Server hub;
    httplib::Server contentStore;
    int hubPort = 0;
    int contentStorePort = 0;
    std::thread hubThread;
    std::thread contentStoreThread;

    // The caller must hold `mutex`. operator[] creates the repository on first use, and recommit
    // gives it a first commit.
    StoredRepo& repo(const Repo& which) {
        StoredRepo& stored = repos[repoKey(which)];
        if (stored.commit.empty()) {
            recommit(which, stored);
        }
        return stored;
    }

    // The commit is SHA-1 over the repo key and each path with its SHA-256 in map order, so the
    // same files always give the same commit. The old commit stops resolving as a revision, while
    // "main" and added names stay.
    void recommit(const Repo& which, StoredRepo& stored) {
        std::string listing = repoKey(which) + "\n";
        for (const auto& [path, file] : stored.files) {
            listing += path + '\0' + file.sha256 + "\n";
        }
        stored.revisions.erase(stored.commit);
        stored.commit = hexDigest(EVP_sha1(), {listing});
        stored.revisions.insert(stored.commit);
    }

    // Waits until the stalls are released or the hub stops.
    void stall() {
        // Takes the generation before counting the stall, so a release that comes after this point
        // ends the wait; the destructor's `stopping` ends it too.
        std::unique_lock lock(mutex);
        const std::uint64_t seen = releases;
        ++stalls;
        stallBegan.notify_all();
        stallEnded.wait(lock, [&] { return stopping || releases != seen; });
    }

    // The first Fault in insertion order whose method (empty matches any), target substring (empty
    // matches all) and remaining `times` all fit. It returns a copy, and a Fault whose count
    // reaches 0 stays in the list but matches nothing.
    std::optional<Fault> takeFault(const httplib::Request& request) {
        std::lock_guard lock(mutex);
        for (Fault& fault : faults) {
            if ((fault.method.empty() || fault.method == request.method) &&
                request.target.find(fault.pathContains) != std::string::npos &&
                (!fault.times || *fault.times > 0)) {
                if (fault.times) {
                    --*fault.times;
                }
                return fault;
            }
        }
        return std::nullopt;
    }

    // Leaves out the connection details the server library stores among the headers, so a recorded
    // request holds only what the client sent.
    void record(const char* listener, const httplib::Request& request) {
        TestRequest seen{listener, request.method, request.target, {}};
        for (const auto& [name, value] : request.headers) {
            if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
                name != "LOCAL_PORT") {
                seen.headers.emplace_back(name, value);
            }
        }
        std::lock_guard lock(mutex);
        requests.push_back(std::move(seen));
    }

    void handle(const char* listener, const httplib::Request& request,
                httplib::Response& response) {
        // The server would cut the body to the asked range on its own; the hub decides itself,
        // so that a fault can ignore the range. The request object is the server's own
        // (non-const) one, handed over as const.
        const_cast<httplib::Request&>(request).ranges.clear();
        // Every request is recorded before any Fault acts, even one that stalls or is answered
        // with a Fault's status.
        record(listener, request);
        const std::optional<Fault> fault = takeFault(request);
        if (fault && fault->stallBeforeHead) {
            stall();
        }
        // A Fault's status replaces the normal answer completely; its body, if any, is sent as
        // JSON.
        if (fault && fault->status) {
            response.status = *fault->status;
            if (!fault->body.empty()) {
                response.set_content(fault->body, "application/json");
            }
        } else {
            answer(std::string_view(listener) == "cdn", request, response, fault);
        }
        if (fault && fault->endlessBody && !response.body.empty()) {
            endless(response, std::move(response.body), ' ');
        }
        // Fault headers are applied last so they override what answer() set; a header with no
        // value is only removed.
        if (fault) {
            for (const auto& [name, value] : fault->headers) {
                response.headers.erase(name);
                if (value) {
                    response.set_header(name, *value);
                }
            }
        }
    }

    // The checks run in order: route and method, whoami, the required token (hub only, since
    // content-store URLs carry none), moved repository, missing repository, unknown revision (hub
    // only, since the content store names a commit), listing, and missing file.
    void answer(bool fromContentStore, const httplib::Request& request, httplib::Response& response,
                const std::optional<Fault>& fault) {
        const Route place = route(request.target, fromContentStore);
        std::unique_lock lock(mutex);
        if (place.kind == Route::Kind::unknown ||
            (place.kind == Route::Kind::whoami && request.method != "GET") ||
            (place.kind == Route::Kind::listing && request.method != "GET")) {
            response.status = 404;
            return;
        }
        const std::string authorization = request.get_header_value("Authorization");
        if (place.kind == Route::Kind::whoami) {
            // The token after "Bearer " must name an account exactly; anything else gets a 401.
            const auto account = authorization.starts_with("Bearer ")
                                     ? accounts.find(authorization.substr(7))
                                     : accounts.end();
            if (account == accounts.end()) {
                response.status = 401;
                return;
            }
            response.status = 200;
            response.set_content(account->second, "application/json");
            return;
        }
        if (!fromContentStore && requiredToken && authorization != "Bearer " + *requiredToken) {
            response.status = 401;
            response.set_header("X-Error-Code", "RepoNotFound");
            return;
        }
        if (const auto renamed = moved.find(repoKey(place.repo)); renamed != moved.end()) {
            std::string target = request.target;
            // The 307 keeps the rest of the target and replaces only the raw id, so the client
            // retries the same request under the new name.
            target.replace(target.find(place.rawRepoId), place.rawRepoId.size(),
                           renamed->second.id);
            response.status = 307;
            response.set_header("Location", target);
            return;
        }
        const auto stored = repos.find(repoKey(place.repo));
        if (stored == repos.end()) {
            response.status = 404;
            response.set_header("X-Error-Code", "RepoNotFound");
            return;
        }
        if (!fromContentStore && !stored->second.revisions.contains(place.revision)) {
            response.status = 404;
            response.set_header("X-Error-Code", "RevisionNotFound");
            return;
        }
        if (place.kind == Route::Kind::listing) {
            std::string siblings;
            // Files appear in map order, which is sorted by path.
            for (const auto& [path, file] : stored->second.files) {
                siblings += fmt::format("{}{{\"rfilename\":{}}}", siblings.empty() ? "" : ",",
                                        jsonString(path));
            }
            response.status = 200;
            const std::string sha =
                listingNamesCommit ? fmt::format(R"("sha":"{}",)", stored->second.commit) : "";
            response.set_content(fmt::format(R"({{"id":{},{}"siblings":[{}]}})",
                                             jsonString(place.repo.id), sha, siblings),
                                 "application/json");
            return;
        }
        const auto file = stored->second.files.find(place.path);
        if (file == stored->second.files.end()) {
            response.status = 404;
            response.set_header("X-Error-Code", "EntryNotFound");
            return;
        }
        // A copy, whose content is shared through its shared_ptr, so the body stays valid if the
        // test changes the repository while it streams. The lock is released before the response
        // is built.
        const StoredFile served = file->second;
        const std::string commit = stored->second.commit;
        lock.unlock();

        if (fromContentStore) {
            response.set_header("ETag", "\"" + served.sha256 + "\"");
            body(request, response, served, fault);
            return;
        }
        response.set_header("X-Repo-Commit", commit);
        // A large file gets a 302 to the content store at the current commit, with the git ETag
        // plus the linked SHA-256 and size the client can check before fetching.
        if (served.large) {
            response.status = 302;
            response.set_header("ETag", "\"" + served.gitHash + "\"");
            response.set_header("X-Linked-Etag", "\"" + served.sha256 + "\"");
            response.set_header("X-Linked-Size", std::to_string(served.size));
            response.set_header(
                "Location", fmt::format("http://127.0.0.1:{}/cdn/{}/resolve-cache/{}/{}?expires=1",
                                        contentStorePort, repoKey(place.repo), commit, place.path));
            return;
        }
        response.set_header("ETag", "\"" + served.gitHash + "\"");
        body(request, response, served, fault);
    }

    // `first`, then `filler` for ever, chunked: the client sees no length to stop at.
    static void endless(httplib::Response& response, std::string first, char filler) {
        // Chunked transfer sends no Content-Length. `first` goes out once, then 64 KiB of `filler`
        // per call until a write fails, which is when the client goes away. The response keeps its
        // Content-Type.
        const std::string type = response.get_header_value("Content-Type");
        response.body.clear();
        response.set_chunked_content_provider(
            type.empty() ? "application/octet-stream" : type,
            [first = std::move(first), filler = std::string(64 * 1024, filler), sent = false](
                std::size_t, httplib::DataSink& sink) mutable {
                if (!sent) {
                    sent = true;
                    return sink.write(first.data(), first.size());
                }
                return sink.write(filler.data(), filler.size());
            });
    }

    void body(const httplib::Request& request, httplib::Response& response, const StoredFile& file,
              const std::optional<Fault>& fault) {
        // Serves 200 with the whole file, 206 with the parsed range, 416 for a range that cannot
        // be met, or an empty body when nothing is left; a Fault with ignoreRange always gets the
        // whole file.
        response.set_header("Accept-Ranges", "bytes");
        std::size_t start = 0;
        std::size_t length = file.size;
        response.status = 200;
        if (request.has_header("Range") && !(fault && fault->ignoreRange)) {
            bool invalid = false;
            const auto range = parseRange(request.get_header_value("Range"), file.size, invalid);
            if (invalid) {
                response.status = 416;
                response.set_header("Content-Range", fmt::format("bytes */{}", file.size));
                return;
            }
            if (range) {
                start = range->first;
                length = range->second - range->first + 1;
                response.status = 206;
                response.set_header("Content-Range", fmt::format("bytes {}-{}/{}", range->first,
                                                                 range->second, file.size));
            }
        }
        if (length == 0) {
            response.set_content("", "application/octet-stream");
            return;
        }
        if (fault && fault->endlessBody) {
            endless(response, file.slice(start, length), 'x');
            return;
        }
        // cutAfter and stallAfter are offsets within the served range, not within the file.
        const std::optional<std::size_t> cutAfter = fault ? fault->cutAfter : std::nullopt;
        const std::optional<std::size_t> stallAfter = fault ? fault->stallAfter : std::nullopt;
        response.set_content_provider(
            length, "application/octet-stream",
            [this, file, start, cutAfter, stallAfter, stalled = false](
                std::size_t offset, std::size_t wanted, httplib::DataSink& sink) mutable {
                // Pieces of at most 64 KiB, shortened so that they end exactly at cutAfter or
                // stallAfter. With stallAfter at one chunk plus 100 KiB, the bytes up to that
                // offset go out and the next call stalls once.
                std::size_t piece = std::min<std::size_t>(wanted, 64 * 1024);
                if (cutAfter) {
                    if (offset >= *cutAfter) {
                        return false;  // drops the connection mid-body
                    }
                    piece = std::min(piece, *cutAfter - offset);
                }
                // `stalled` keeps its value between calls, so each response stalls at most once
                // and then carries on.
                if (stallAfter && !stalled) {
                    if (offset >= *stallAfter) {
                        stalled = true;
                        stall();
                    } else {
                        piece = std::min(piece, *stallAfter - offset);
                    }
                }
                const std::string bytes = file.slice(start + offset, piece);
                // An empty slice, for example a disk file shorter than its recorded size, ends the
                // response.
                return !bytes.empty() && sink.write(bytes.data(), bytes.size());
            });
    }
};

// Binds port 0 on loopback so the system picks a free port, reads it back, and closes the socket.
// Another process may take the port before it is used.
int unusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("cannot make a socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!bound) {
        throw std::runtime_error("cannot find a free loopback port");
    }
    return ntohs(address.sin_port);
}

TestHub::TestHub() : TestHub(0) {}

TestHub::TestHub(int hubPort) : state_(std::make_unique<State>()) {
    // Whatever proxy the environment names, the tests talk to loopback only.
    setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    // Both spellings are set, overwriting any value, so a client that honours either one reaches
    // loopback without a proxy.
    setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
    State& state = *state_;
    const auto setUp = [&state](httplib::Server& server, const char* listener, int wanted) {
        // One request per connection, so the server closes every connection after answering.
        server.set_keep_alive_max_count(1);
        server.set_pre_routing_handler(
            [&state, listener](const httplib::Request& request, httplib::Response& response) {
                state.handle(listener, request, response);
                return httplib::Server::HandlerResponse::Handled;
            });
        // A wanted port of 0 takes any free one, while a given port must be bound exactly or the
        // constructor throws. The content store always takes any port.
        const int port = wanted == 0 ? server.bind_to_any_port("127.0.0.1")
                                     : (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
        if (port <= 0) {
            throw std::runtime_error("test hub cannot listen on loopback");
        }
        return port;
    };
    state.hubPort = setUp(state.hub, "hub", hubPort);
    state.contentStorePort = setUp(state.contentStore, "cdn", 0);
    // The sockets listen already: connections made before a loop runs wait in the backlog.
    const auto serve = [&state](httplib::Server& server, bool State::*ended) {
        // Returns once stop() takes effect; the pointer to member chooses which ended flag this
        // thread sets.
        server.listen_after_bind();
        std::lock_guard lock(state.mutex);
        state.*ended = true;
        state.loopEnded.notify_all();
    };
    state.hubThread = std::thread(serve, std::ref(state.hub), &State::hubEnded);
    state.contentStoreThread =
        std::thread(serve, std::ref(state.contentStore), &State::contentStoreEnded);
}

TestHub::~TestHub() {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    state.stopping = true;
    state.stallEnded.notify_all();
    // A server acts on stop() only while its loop runs, and a loop that starts after the call
    // would wait for a connection for ever (a hub destroyed right after it was made): ask again
    // until both loops have returned.
    while (!state.hubEnded || !state.contentStoreEnded) {
        // Stalled handlers were woken above, so their threads can finish and the loops can return;
        // stop() is called again every 5 ms until both flags are set.
        lock.unlock();
        state.hub.stop();
        state.contentStore.stop();
        lock.lock();
        state.loopEnded.wait_for(lock, std::chrono::milliseconds(5),
                                 [&] { return state.hubEnded && state.contentStoreEnded; });
    }
    lock.unlock();
    // Both loops have returned, so the joins cannot block for ever.
    state.hubThread.join();
    state.contentStoreThread.join();
}

std::string TestHub::endpoint() const {
    return fmt::format("http://127.0.0.1:{}", state_->hubPort);
}

std::string TestHub::contentStoreEndpoint() const {
    return fmt::format("http://127.0.0.1:{}", state_->contentStorePort);
}

// Hashing happens outside the lock. A path that already exists is replaced, and the commit is
// recomputed, so the old commit no longer resolves.
void TestHub::addFile(const Repo& repo, const std::string& path, std::string content,
                      FileOptions options) {
    StoredFile file = storedFile(std::move(content), {}, options.large);
    std::lock_guard lock(state_->mutex);
    StoredRepo& stored = state_->repo(repo);
    stored.files.insert_or_assign(path, std::move(file));
    state_->recommit(repo, stored);
}

// Paths are relative to `folder` with '/' separators. Each file is read in full to hash it and is
// then served from disk.
void TestHub::addFolder(const Repo& repo, const std::filesystem::path& folder,
                        FileOptions options) {
    std::vector<std::pair<std::string, StoredFile>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.emplace_back(entry.path().lexically_relative(folder).generic_string(),
                               storedFile(readFile(entry.path()), entry.path(), options.large));
        }
    }
    std::lock_guard lock(state_->mutex);
    StoredRepo& stored = state_->repo(repo);
    for (auto& [path, file] : files) {
        stored.files.insert_or_assign(path, std::move(file));
    }
    state_->recommit(repo, stored);
}

// Removing a path that does not exist leaves the same file list, and so the same commit.
void TestHub::removeFile(const Repo& repo, const std::string& path) {
    std::lock_guard lock(state_->mutex);
    StoredRepo& stored = state_->repo(repo);
    stored.files.erase(path);
    state_->recommit(repo, stored);
}

// The name then resolves to the current files, since files are not kept per revision.
void TestHub::addRevision(const Repo& repo, const std::string& name) {
    std::lock_guard lock(state_->mutex);
    state_->repo(repo).revisions.insert(name);
}

// Requests naming `from` get a 307 to `to`; the files of `to` must be added separately.
void TestHub::moveRepo(const Repo& from, const Repo& to) {
    std::lock_guard lock(state_->mutex);
    state_->moved.insert_or_assign(repoKey(from), to);
}

// Creates an empty repository with a commit when none is stored yet.
std::string TestHub::commit(const Repo& repo) const {
    std::lock_guard lock(state_->mutex);
    return state_->repo(repo).commit;
}

// at() throws std::out_of_range when the path is not stored.
std::string TestHub::sha256(const Repo& repo, const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    return state_->repo(repo).files.at(path).sha256;
}

std::string TestHub::gitHash(const Repo& repo, const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    return state_->repo(repo).files.at(path).gitHash;
}

// whoami returns this JSON to a request carrying "Bearer <token>".
void TestHub::addAccount(const std::string& token, std::string accountJSON) {
    std::lock_guard lock(state_->mutex);
    state_->accounts.insert_or_assign(token, std::move(accountJSON));
}

// With a token set, every hub request other than whoami must send exactly that bearer token or
// gets a 401; nullopt lifts the requirement.
void TestHub::requireToken(std::optional<std::string> token) {
    std::lock_guard lock(state_->mutex);
    state_->requiredToken = std::move(token);
}

// When false, listings leave out "sha" and name no commit.
void TestHub::nameCommitInListing(bool named) {
    std::lock_guard lock(state_->mutex);
    state_->listingNamesCommit = named;
}

// Faults added earlier win when several match the same request.
void TestHub::addFault(Fault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults.push_back(std::move(fault));
}

void TestHub::clearFaults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
}

// Waits until the total number of stalls begun reaches `count`, counting stalls that were already
// released.
void TestHub::waitUntilStalled(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->stallBegan.wait(lock, [&] { return state_->stalls >= count; });
}

// Frees every stall waiting now; a stall that begins after this waits for the next release.
void TestHub::releaseStalls() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->releases;
    }
    state_->stallEnded.notify_all();
}

// Returns a copy, so the caller can read it while the servers keep recording.
std::vector<TestRequest> TestHub::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void TestHub::clearRequests() {
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

}  // namespace hub::testing

/*
 * Runs one HTTP GET or HEAD request through libcurl and returns the final response head and body.
 * performRequest sets up an easy handle, attaches it to a multi handle through Attachment, and
 * drives multi_perform in a loop that polls and checks the stop token. Transfer is shared with
 * curl's header and write callbacks. It collects header fields, builds the response head once
 * before the first body byte, and either streams body pieces to onBody or buffers them. Exceptions
 * thrown inside the callbacks are stored and rethrown after the loop, ahead of cancellation and
 * curl errors.
 */
#include "CurlTransfer.h"

#include <exception>
#include <stdexcept>

#include "CurlHandles.h"
#include "hub/HubClientError.h"
#include "hub/URLError.h"

namespace hub::detail {

namespace {

// Maps a curl result to the URLError code the hub client reports; any code not listed becomes
// unknown.
URLError::Code urlErrorCode(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return URLError::Code::timedOut;
        case CURLE_ABORTED_BY_CALLBACK:
            return URLError::Code::cancelled;
        case CURLE_URL_MALFORMAT:
            return URLError::Code::badURL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return URLError::Code::unsupportedURL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return URLError::Code::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return URLError::Code::cannotConnectToHost;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return URLError::Code::networkConnectionLost;
        case CURLE_TOO_MANY_REDIRECTS:
            return URLError::Code::httpTooManyRedirects;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        // What curl gives for a head field past the length it holds: no real server sends one.
        // Versions before 8.6 report it as running out of memory, which a transfer does nowhere
        // else; later ones say so, and their out-of-memory is a real one.
#if LIBCURL_VERSION_NUM >= 0x080600
        case CURLE_TOO_LARGE:
#else
        case CURLE_OUT_OF_MEMORY:
#endif
            return URLError::Code::badServerResponse;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return URLError::Code::secureConnectionFailed;
        case CURLE_WRITE_ERROR:
            return URLError::Code::cannotWriteToFile;
        default:
            return URLError::Code::unknown;
    }
}

// Strips spaces, tabs, CR and LF from both ends; an empty or all-whitespace text gives an empty
// view, e.g. " a b\r\n" gives "a b".
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// What the callbacks share with the request loop.
class Transfer {
public:
    Transfer(const HttpRequest& request, CURL* easy) : request_(request), easy_(easy) {}

    // Curl calls these static trampolines with the Transfer given as HEADERDATA or WRITEDATA.
    // Returning size*count tells curl that every byte was consumed.
    static size_t onHeader(char* buffer, size_t size, size_t count, void* self) {
        return static_cast<Transfer*>(self)->guarded(
            [&] {
                static_cast<Transfer*>(self)->headerLine({buffer, size * count});
            },
            size * count);
    }

    static size_t onWrite(char* buffer, size_t size, size_t count, void* self) {
        return static_cast<Transfer*>(self)->guarded(
            [&] {
                static_cast<Transfer*>(self)->bodyPiece({buffer, size * count});
            },
            size * count);
    }

    // The head of the final answer, delivered once, before any body byte.
    const HTTPResponse& head() {
        // The head is built lazily from curl's status code and effective URL, falling back to the
        // request URL when curl has none. Later calls return the same head, so onResponse runs at
        // most once.
        if (!head_) {
            long status = 0;
            char* url = nullptr;
            curlInfo(easy_, CURLINFO_RESPONSE_CODE, &status);
            curlInfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
            // The fields collected up to this moment are copied into the head; lines that arrive
            // afterwards do not change it.
            head_ = HTTPResponse{url != nullptr ? url : request_.url, static_cast<int>(status),
                                 headers_};
            if (request_.onResponse) {
                request_.onResponse(*head_);
            }
        }
        return *head_;
    }

    std::string takeBody() { return std::move(body_); }
    const std::exception_ptr& failure() const { return failure_; }

private:
    // Exceptions must not unwind through curl's C frames, so any exception is stored in failure_
    // and the byte count is replaced by 0.
    template <class Body>
    size_t guarded(Body&& body, size_t taken) {
        try {
            body();
            return taken;
        } catch (...) {
            failure_ = std::current_exception();
            return 0;  // ends the transfer with a write error
        }
    }

    // Curl passes each head line whole, including its CRLF. Status lines, folded continuations and
    // the blank terminator are told apart by their first characters.
    void headerLine(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            // A new answer begins (after a 1xx or a followed redirect): only the last one counts.
            headers_.clear();
            return;
        }
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (!headers_.empty()) {  // an obsolete folded continuation of the previous field
                headers_.back().second += ' ';
                headers_.back().second += trimmed(line);
            }
            return;
        }
        // The field is split at the first colon and both sides are trimmed, so "Content-Type:
        // text/html\r\n" becomes ("Content-Type", "text/html"). Repeated names stay as separate
        // entries, in arrival order.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return;  // the blank line that ends a head
        }
        headers_.emplace_back(std::string(trimmed(line.substr(0, colon))),
                              std::string(trimmed(line.substr(colon + 1))));
    }

    void bodyPiece(std::string_view piece) {
        // Fixing the head first guarantees onResponse sees the status before any body piece
        // reaches onBody or the buffer.
        head();
        if (request_.onBody) {
            request_.onBody(piece);
        } else {
            body_.append(piece);
        }
    }

    // Only a reference is held, so the request must outlive the Transfer, as it does inside
    // performRequest.
    const HttpRequest& request_;
    CURL* easy_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::optional<HTTPResponse> head_;
    std::string body_;
    std::exception_ptr failure_;
};

// Keeps the easy handle attached to the multi handle for exactly as long as this lives.
class Attachment {
public:
    Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        // The constructor throws when the handle cannot be added, so the destructor only ever
        // removes a handle that was attached.
        if (curl().multi_add_handle(multi, easy) != CURLM_OK) {
            throw URLError(URLError::Code::unknown, "cannot start the transfer");
        }
    }
    ~Attachment() { curl().multi_remove_handle(multi_, easy_); }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

// Turns any failed option setting into a URLError carrying curl's message for that code.
void checked(CURLcode code) {
    if (code != CURLE_OK) {
        throw URLError(urlErrorCode(code), curl().easy_strerror(code));
    }
}

}  // namespace

void ensureCurlInitialised() {
    // Any runtime_error from setting up the library becomes a download error that carries its
    // text.
    try {
        curlLibrary();
    } catch (const std::runtime_error& error) {
        // URLError's text is fixed by its code and would hide the reason.
        throw HubClientError::downloadError(error.what());
    }
}

HttpResult performRequest(const HttpRequest& request, std::stop_token stop) {
    // A stop that is already requested ends the call before any handle is made.
    if (stop.stop_requested()) {
        throw URLError(URLError::Code::cancelled, {}, request.url);
    }
    ensureCurlInitialised();
    CurlEasy easy(curl().easy_init());
    CurlMulti multi(curl().multi_init());
    if (!easy || !multi) {
        throw URLError(URLError::Code::unknown, "cannot make a transfer handle", request.url);
    }
    CURL* handle = easy.get();
    Transfer transfer(request, handle);
    // This buffer is handed to curl as ERRORBUFFER. Zeroing it first means an empty first byte
    // later shows that curl wrote no detail.
    char errorText[CURL_ERROR_SIZE] = {};

    CurlSlist headers;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is how curl sends a field with an empty value ("Name:" would drop it).
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* extended = curl().slist_append(headers.get(), line.c_str());
        if (extended == nullptr) {
            throw URLError(URLError::Code::unknown, "out of memory", request.url);
        }
        (void)headers.release();
        headers.reset(extended);
    }

    checked(setCurlOption(handle, CURLOPT_URL, request.url.c_str()));
    // Both the first URL and any redirect target are limited to http and https.
    checked(setCurlOption(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
    checked(setCurlOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    // Keeps curl from using signals, for timeouts among other things, which matters when requests
    // run on several threads.
    checked(setCurlOption(handle, CURLOPT_NOSIGNAL, 1L));
    checked(setCurlOption(handle, CURLOPT_ERRORBUFFER, errorText));
    // Only HEAD and GET are accepted; any other method throws invalid_argument before any transfer
    // starts.
    if (request.method == "HEAD") {
        checked(setCurlOption(handle, CURLOPT_NOBODY, 1L));
    } else if (request.method == "GET") {
        checked(setCurlOption(handle, CURLOPT_HTTPGET, 1L));
    } else {
        throw std::invalid_argument("unsupported HTTP method " + request.method);
    }
    checked(setCurlOption(handle, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L));
    // A 17th redirect makes curl fail with too many redirects, which maps to httpTooManyRedirects.
    checked(setCurlOption(handle, CURLOPT_MAXREDIRS, 16L));
    checked(setCurlOption(handle, CURLOPT_HTTPHEADER, headers.get()));
    if (request.acceptEncoding) {
        checked(setCurlOption(handle, CURLOPT_ACCEPT_ENCODING, request.acceptEncoding->c_str()));
    }
    // A size of zero or less keeps curl's default receive buffer.
    if (request.receiveBufferSize > 0) {
        checked(setCurlOption(handle, CURLOPT_BUFFERSIZE, request.receiveBufferSize));
    }
    // Idle limits only: a large body may take as long as it needs while bytes keep moving.
    checked(setCurlOption(handle, CURLOPT_CONNECTTIMEOUT, request.idleTimeoutSeconds));
    // A speed under 1 byte per second lasting idleTimeoutSeconds aborts the transfer as a timeout,
    // which maps to timedOut.
    checked(setCurlOption(handle, CURLOPT_LOW_SPEED_LIMIT, 1L));
    checked(setCurlOption(handle, CURLOPT_LOW_SPEED_TIME, request.idleTimeoutSeconds));
    // The same Transfer serves both callbacks and lives on this frame until after the loop ends.
    checked(setCurlOption(handle, CURLOPT_HEADERFUNCTION, &Transfer::onHeader));
    checked(setCurlOption(handle, CURLOPT_HEADERDATA, &transfer));
    checked(setCurlOption(handle, CURLOPT_WRITEFUNCTION, &Transfer::onWrite));
    checked(setCurlOption(handle, CURLOPT_WRITEDATA, &transfer));

    CURLcode result = CURLE_OK;
    bool cancelled = false;
    {
        // The scope detaches the easy handle before anything below is rethrown. The stop callback
        // is destroyed first and wakes a waiting multi_poll, so a stop is seen without sitting out
        // the full second.
        Attachment attachment(multi.get(), handle);
        std::stop_callback wake(stop, [&multi] { curl().multi_wakeup(multi.get()); });
        int running = 1;
        for (;;) {
            // running reports how many transfers remain; 0 means this one finished, successfully
            // or not.
            if (const CURLMcode code = curl().multi_perform(multi.get(), &running);
                code != CURLM_OK) {
                throw URLError(URLError::Code::unknown, curl().multi_strerror(code), request.url);
            }
            if (running == 0) {
                break;
            }
            // A stop is checked only after a perform step, and it leaves result at CURLE_OK while
            // setting cancelled.
            if (stop.stop_requested()) {
                cancelled = true;
                break;
            }
            // Waits up to 1000 ms for socket activity or a wakeup. Its result is not checked
            // because the loop checks state again anyway.
            curl().multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        }
        int queued = 0;
        // Drains the completion messages; only a DONE message for this handle sets result.
        while (CURLMsg* message = curl().multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                result = message->data.result;
            }
        }
    }
    // A callback's exception wins over cancellation and over curl's result, since its zero return
    // shows up in curl only as a write error.
    if (transfer.failure()) {
        std::rethrow_exception(transfer.failure());
    }
    if (cancelled) {
        throw URLError(URLError::Code::cancelled, {}, request.url);
    }
    if (result != CURLE_OK) {
        // Curl's detailed error-buffer text is preferred over the generic string for the code.
        throw URLError(urlErrorCode(result),
                       errorText[0] != '\0' ? errorText : curl().easy_strerror(result),
                       request.url);
    }
    // Calling head() here also builds the head for responses that delivered no body bytes, such as
    // HEAD. The body is empty when onBody took the pieces.
    HttpResult done{transfer.head(), {}};
    done.body = transfer.takeBody();
    return done;
}

}  // namespace hub::detail

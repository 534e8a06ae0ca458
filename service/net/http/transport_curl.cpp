// The transport on libcurl: one easy handle and one multi handle per
// transport, kept between requests so that the connection is reused. The
// transfer runs on the multi interface so that an abort is seen within a
// tenth of a second, whatever the server does.
//
// libcurl sends a request again by itself, on a fresh connection, when a
// reused connection dies before any byte of answer (the server may well
// have acted on the first). The pre-request callback runs before every
// sending of the request, so a second call within one transfer is that
// repetition, and it is refused: the caller hears of a reset and decides.
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "service/net/http/transport.hpp"
#include "service/security/secure_wipe.hpp"
#include "service/text/ascii.hpp"

namespace harbrook::net::http {
namespace {

using security::secure_wipe;

// libcurl's process-wide set-up, done once and never undone: it is
// thread-safe to call (libcurl 7.84 and later) and holds no state of ours.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
// The list holds the Authorization header: wiped before it is freed.
struct ListDeleter {
    void operator()(curl_slist* list) const {
        for (curl_slist* item = list; item != nullptr; item = item->next)
            secure_wipe(item->data, std::strlen(item->data));
        curl_slist_free_all(list);
    }
};

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                             text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

struct Receiving {
    Response response;
    const std::function<bool(int, std::string_view)>* sink =
        nullptr;  // Request::body_sink when set
    std::size_t received = 0;
    std::size_t limit = 0;
    bool too_large = false;
    bool refused = false;  // the sink ended the transfer
    int sendings = 0;      // times libcurl was about to send the request
};

int on_prerequest(void* context, char*, char*, int, int) {
    auto* receiving = static_cast<Receiving*>(context);
    return ++receiving->sendings > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
    auto* receiving = static_cast<Receiving*>(context);
    const std::size_t bytes = size * count;
    if (receiving->received + bytes > receiving->limit) {
        receiving->too_large = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    receiving->received += bytes;
    if (receiving->sink != nullptr && *receiving->sink) {
        if (!(*receiving->sink)(receiving->response.status, std::string_view(data, bytes))) {
            receiving->refused = true;
            return 0;
        }
        return bytes;
    }
    receiving->response.body.append(data, bytes);
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
    auto* receiving = static_cast<Receiving*>(context);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        receiving->response.headers.clear();  // a new response (after 100 Continue)
        // The status for a body sink, which sees the body before the
        // transfer ends: "HTTP/1.1 200 OK".
        if (const auto space = line.find(' '); space != std::string_view::npos) {
            int status = 0;
            const auto digits = line.substr(space + 1);
            std::from_chars(digits.data(), digits.data() + std::min<std::size_t>(3, digits.size()),
                            status);
            receiving->response.status = status;
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        receiving->response.headers.emplace_back(text::ascii_lower(trim(line.substr(0, colon))),
                                                 std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

TransportFailure classify(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return TransportFailure::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return TransportFailure::timeout;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return TransportFailure::tls;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return TransportFailure::reset;
        case CURLE_FILESIZE_EXCEEDED:
            return TransportFailure::too_large;
        default:
            return TransportFailure::other;
    }
}

// Takes an easy handle out of its multi handle when a transfer ends, in
// every way it can end; a transfer cut short closes its connection.
class Attached {
  public:
    Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    }
    ~Attached() {
        if (added_)
            curl_multi_remove_handle(multi_, easy_);
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    [[nodiscard]] bool added() const { return added_; }

  private:
    CURLM* multi_;
    CURL* easy_;
    bool added_ = false;
};

class CurlTransport final : public Transport {
  public:
    CurlTransport(std::unique_ptr<CURL, EasyDeleter> easy,
                  std::unique_ptr<CURLM, MultiDeleter> multi, TransportOptions options)
        : easy_(std::move(easy)), multi_(std::move(multi)), options_(std::move(options)) {}

    std::expected<Response, TransportError> send(const Request& request) override {
        if (aborted())
            return std::unexpected(TransportError{TransportFailure::aborted, "aborted"});
        CURL* easy = easy_.get();
        curl_easy_reset(easy);

        std::unique_ptr<curl_slist, ListDeleter> headers;
        for (const auto& [name, value] : request.headers) {
            std::string line = name + ": " + value;
            curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
            secure_wipe(line);
            if (appended == nullptr)
                return std::unexpected(TransportError{TransportFailure::other, "out of memory"});
            (void)headers.release();
            headers.reset(appended);
        }
        // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
        if (curl_slist* appended = curl_slist_append(headers.get(), "Expect:")) {
            (void)headers.release();
            headers.reset(appended);
        }

        Receiving receiving;
        receiving.limit = options_.max_response_bytes;
        receiving.sink = &request.body_sink;
        char error_buffer[CURL_ERROR_SIZE] = {};

        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options_.ca_bundle_path)
            curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_bundle_path->c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.connect_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(options_.request_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(options_.max_response_bytes));
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
        }
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &receiving);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &receiving);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prerequest);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &receiving);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);

        auto code = perform();
        if (!code)
            return std::unexpected(std::move(code.error()));
        if (*code != CURLE_OK) {
            if (*code == CURLE_ABORTED_BY_CALLBACK && receiving.sendings > 1) {
                return std::unexpected(
                    TransportError{TransportFailure::reset,
                                   "the connection closed before any answer (not sent again)"});
            }
            if (receiving.refused)
                return std::unexpected(
                    TransportError{TransportFailure::aborted, "the body's reader stopped"});
            TransportFailure kind =
                receiving.too_large ? TransportFailure::too_large : classify(*code);
            std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(*code);
            return std::unexpected(TransportError{kind, std::move(detail)});
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        receiving.response.status = static_cast<int>(status);
        return std::move(receiving.response);
    }

  private:
    [[nodiscard]] bool aborted() const {
        return options_.abort != nullptr && options_.abort->load(std::memory_order_relaxed);
    }

    // Runs the transfer to its end, or until the abort flag is set; gives
    // the transfer's own result.
    std::expected<CURLcode, TransportError> perform() {
        constexpr int kAbortCheckMs = 100;
        const Attached attached(multi_.get(), easy_.get());
        if (!attached.added())
            return std::unexpected(TransportError{TransportFailure::other, "libcurl refused"});
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi_.get(), &running) != CURLM_OK)
                return std::unexpected(TransportError{TransportFailure::other, "libcurl failed"});
            if (running == 0)
                break;
            if (aborted())
                return std::unexpected(TransportError{TransportFailure::aborted, "aborted"});
            if (curl_multi_poll(multi_.get(), nullptr, 0, kAbortCheckMs, nullptr) != CURLM_OK)
                return std::unexpected(TransportError{TransportFailure::other, "libcurl failed"});
        }
        int left = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get())
                return message->data.result;
        }
        return std::unexpected(TransportError{TransportFailure::other, "libcurl gave no result"});
    }

    std::unique_ptr<CURL, EasyDeleter> easy_;
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    TransportOptions options_;
};

}  // namespace

std::expected<std::unique_ptr<Transport>, std::string> make_platform_transport(
    const TransportOptions& options) {
    if (!curl_ready())
        return std::unexpected(std::string("libcurl could not be initialised"));
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi)
        return std::unexpected(std::string("libcurl could not create a handle"));
    return std::make_unique<CurlTransport>(std::move(easy), std::move(multi), options);
}

}  // namespace harbrook::net::http

// The transport on WinHTTP, part of Windows: one session per transport,
// whose connection pool keeps connections between reads.
//
// WinHTTP sends a request again by itself when a reused (pooled) connection
// turns out to be stale: for a POST or PATCH the server may have acted on
// the first. So a request that changes anything goes on a session of its
// own, opened for it and closed after it, with keep-alive off: its
// connection is always new, and a new connection that dies is a plain
// failure, never repeated. Reads (GET) keep the shared pool.
//
// An abort (the options' flag) closes the request handle from a watching
// thread, which makes the synchronous call in flight fail at once.
//
// WinHTTP has no deadline for a whole request: the request timeout bounds
// sending and each wait for data, and the connect timeout resolving and
// connecting. It verifies TLS against the Windows certificate store only, so
// a CA bundle file cannot be honoured and is refused.
#include <windows.h>
#include <winhttp.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "service/net/http/transport.hpp"
#include "service/security/secure_wipe.hpp"
#include "service/version.hpp"

namespace harbrook::net::http {
namespace {

struct HandleCloser {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::wstring widen(std::string_view text) {
    if (text.empty())
        return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// Appends `text` as UTF-16 within `out`'s capacity.
void append_widened(std::wstring& out, std::string_view text) {
    if (text.empty())
        return;
    const std::size_t at = out.size();
    out.resize(at + text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         out.data() + at, static_cast<int>(text.size()));
    out.resize(at + static_cast<std::size_t>(size));
}

std::string narrow(std::wstring_view text) {
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text);
}

TransportError last_error(std::string_view step) {
    const DWORD code = GetLastError();
    TransportFailure kind = TransportFailure::other;
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
            kind = TransportFailure::timeout;
            break;
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            kind = TransportFailure::connect;
            break;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
            kind = TransportFailure::tls;
            break;
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            kind = TransportFailure::reset;
            break;
        default:
            break;
    }
    return TransportError{
        kind, std::string(step) + " failed (WinHTTP error " + std::to_string(code) + ")"};
}

// A session with the options' timeouts.
std::expected<Handle, std::string> open_session(const TransportOptions& options) {
    const std::wstring agent = widen(std::string("harbrook/") + std::string(kVersion));
    Handle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        // Before Windows 8.1 there is no automatic proxy type.
        session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session)
        return std::unexpected(std::string("WinHTTP could not open a session"));
    const int connect = static_cast<int>(options.connect_timeout.count());
    const int request = static_cast<int>(options.request_timeout.count());
    if (!WinHttpSetTimeouts(session.get(), connect, connect, request, request))
        return std::unexpected(std::string("WinHTTP refused the timeouts"));
    return session;
}

// While it lives, closes the request handle as soon as the abort flag is
// set; the handle is then released, not closed again, when the watch ends.
class AbortWatch {
  public:
    AbortWatch(const std::atomic<bool>* flag, Handle& request) : flag_(flag), request_(request) {
        if (flag_ != nullptr)
            thread_ = std::thread([this] { watch(); });
    }
    ~AbortWatch() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
        if (fired_)
            (void)request_.release();
    }
    AbortWatch(const AbortWatch&) = delete;
    AbortWatch& operator=(const AbortWatch&) = delete;

    [[nodiscard]] bool fired() const {
        const std::lock_guard lock(mutex_);
        return fired_;
    }

  private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (flag_->load(std::memory_order_relaxed)) {
                WinHttpCloseHandle(request_.get());
                fired_ = true;
                return;
            }
            changed_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    const std::atomic<bool>* flag_;
    Handle& request_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;   // guarded by mutex_
    bool fired_ = false;  // guarded by mutex_
    std::thread thread_;
};

class WinHttpTransport final : public Transport {
  public:
    WinHttpTransport(Handle session, TransportOptions options)
        : session_(std::move(session)), options_(std::move(options)) {}

    std::expected<Response, TransportError> send(const Request& request) override {
        if (options_.abort != nullptr && options_.abort->load())
            return std::unexpected(TransportError{TransportFailure::aborted, "aborted"});
        const bool reading = request.method == "GET";
        Handle own_session;
        if (!reading) {
            auto opened = open_session(options_);
            if (!opened)
                return std::unexpected(TransportError{TransportFailure::other, opened.error()});
            own_session = std::move(*opened);
        }
        HINTERNET session = reading ? session_.get() : own_session.get();
        // Closed in reverse: the watch first, then the request, then its connection.
        Handle connection;
        Handle handle;
        std::optional<AbortWatch> watch;
        auto result = exchange(request, session, connection, handle, watch);
        if (!result && watch && watch->fired())
            return std::unexpected(TransportError{TransportFailure::aborted, "aborted"});
        return result;
    }

  private:
    // The request on `session`; the handles and the watch belong to the
    // caller so that a fired watch is seen after the call ends.
    std::expected<Response, TransportError> exchange(const Request& request, HINTERNET session,
                                                     Handle& connection, Handle& handle,
                                                     std::optional<AbortWatch>& watch) {
        const std::wstring url = widen(request.url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        parts.dwHostNameLength = static_cast<DWORD>(-1);
        parts.dwUrlPathLength = static_cast<DWORD>(-1);
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
            return std::unexpected(last_error("reading the URL"));
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

        connection.reset(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
        if (!connection)
            return std::unexpected(last_error("connecting"));
        const std::wstring method = widen(request.method);
        handle.reset(WinHttpOpenRequest(connection.get(), method.c_str(), path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        secure ? WINHTTP_FLAG_SECURE : 0));
        if (!handle)
            return std::unexpected(last_error("opening the request"));
        watch.emplace(options_.abort, handle);
        // The session's timeouts bound connecting, sending and each read; the
        // wait for the response's headers has a time limit of its own, which
        // WinHttpSetTimeouts does not set everywhere (Wine leaves it endless).
        DWORD response_timeout = static_cast<DWORD>(options_.request_timeout.count());
        WinHttpSetOption(handle.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout,
                         sizeof response_timeout);
        DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
        if (request.method != "GET")
            disabled |= WINHTTP_DISABLE_KEEP_ALIVE;  // its connection serves it alone
        WinHttpSetOption(handle.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);

        // One buffer, sized up front (UTF-16 never takes more units than
        // UTF-8 takes bytes), so that no reallocation leaves a copy of the
        // Authorization header behind; wiped once WinHTTP has its own.
        std::size_t total = 0;
        for (const auto& [name, value] : request.headers)
            total += name.size() + value.size() + 4;
        std::wstring headers;
        headers.reserve(total);
        for (const auto& [name, value] : request.headers) {
            append_widened(headers, name);
            headers += L": ";
            append_widened(headers, value);
            headers += L"\r\n";
        }
        const bool added = headers.empty() ||
                           WinHttpAddRequestHeaders(
                               handle.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
        security::secure_wipe(headers);
        if (!added)
            return std::unexpected(last_error("adding the headers"));
        const auto body_size = static_cast<DWORD>(request.body.size());
        void* body =
            body_size == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data());
        if (!WinHttpSendRequest(handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size,
                                body_size, 0)) {
            return std::unexpected(last_error("sending the request"));
        }
        if (!WinHttpReceiveResponse(handle.get(), nullptr))
            return std::unexpected(last_error("receiving the response"));

        Response response;
        DWORD status = 0;
        DWORD size = sizeof status;
        if (!WinHttpQueryHeaders(
                handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            return std::unexpected(last_error("reading the status"));
        }
        response.status = static_cast<int>(status);
        read_headers(handle.get(), response);

        // With a sink, each piece goes to it and only this buffer is held.
        std::string piece;
        std::size_t received = 0;
        for (;;) {
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(handle.get(), &available))
                return std::unexpected(last_error("receiving the body"));
            if (available == 0)
                break;
            if (received + available > options_.max_response_bytes)
                return std::unexpected(
                    TransportError{TransportFailure::too_large, "body too large"});
            std::string& into = request.body_sink ? piece : response.body;
            const std::size_t at = request.body_sink ? 0 : response.body.size();
            into.resize(at + available);
            DWORD read = 0;
            if (!WinHttpReadData(handle.get(), into.data() + at, available, &read))
                return std::unexpected(last_error("receiving the body"));
            into.resize(at + read);
            received += read;
            if (request.body_sink && !request.body_sink(response.status, piece))
                return std::unexpected(
                    TransportError{TransportFailure::aborted, "the body's reader stopped"});
        }
        // A connection closed before the announced length ends the body
        // early without an error from WinHTTP: that is a reset, not a body.
        if (const auto length = response.header("content-length")) {
            std::size_t announced = 0;
            const auto [end, ec] =
                std::from_chars(length->data(), length->data() + length->size(), announced);
            if (ec != std::errc() || end != length->data() + length->size() ||
                announced != received) {
                return std::unexpected(TransportError{
                    TransportFailure::reset, "the connection closed before the body ended"});
            }
        }
        return response;
    }

    static void read_headers(HINTERNET handle, Response& response) {
        DWORD bytes = 0;
        WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
        if (bytes == 0)
            return;
        std::wstring raw(bytes / sizeof(wchar_t), L'\0');
        if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                 WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &bytes,
                                 WINHTTP_NO_HEADER_INDEX)) {
            return;
        }
        const std::string text = narrow(std::wstring_view(raw.data(), bytes / sizeof(wchar_t)));
        std::size_t start = text.find('\n');  // past the status line
        while (start != std::string::npos && start + 1 < text.size()) {
            const std::size_t end = text.find('\n', start + 1);
            const std::string_view line = std::string_view(text).substr(
                start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
            if (const auto colon = line.find(':'); colon != std::string_view::npos) {
                response.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                              trim(line.substr(colon + 1)));
            }
            start = end;
        }
    }

    Handle session_;
    TransportOptions options_;
};

}  // namespace

std::expected<std::unique_ptr<Transport>, std::string> make_platform_transport(
    const TransportOptions& options) {
    if (options.ca_bundle_path) {
        return std::unexpected(
            std::string("a CA bundle file is not supported on Windows: WinHTTP trusts the Windows "
                        "certificate store"));
    }
    auto session = open_session(options);
    if (!session)
        return std::unexpected(std::move(session.error()));
    return std::make_unique<WinHttpTransport>(std::move(*session), options);
}

}  // namespace harbrook::net::http

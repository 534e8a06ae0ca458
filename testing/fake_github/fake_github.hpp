// A fake GitHub for tests: the issues, comments and listings that edit
// delivery uses, on 127.0.0.1 with an ephemeral port, with scripted faults.
// The fixture that starts it stops it (the destructor does).
//
// Threads: the server answers on threads of its own; every public member may
// be called from any thread (one lock guards the fake's state).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harbrook::testing {

enum class Fault {
    server_error,        // 500 with a JSON message
    bad_gateway_html,    // 502 with an HTML body
    delay,               // answers only after FakeGitHubOptions::delay
    reset,               // closes the connection part-way through the body
    unauthorized,        // 401
    secondary_limit,     // 403, GitHub's secondary-limit message, retry-after
    exhausted,           // 403, x-ratelimit-remaining: 0 and x-ratelimit-reset
    too_many,            // 429 without a time
    retry_after_date,    // 429, retry-after as an HTTP date 120 s after its "date"
    retry_after_huge,    // 403 secondary limit, retry-after: 10000000000
    reset_far,           // 403, x-ratelimit-remaining: 0, x-ratelimit-reset: 10000000000
    unprocessable,       // 422 "Validation Failed" with an entry in "errors"
    too_quickly,         // 422 "was submitted too quickly" (a secondary limit)
    forbidden,           // 403 "Resource not accessible by personal access token"
    moved,               // 301 with a Location, as for a transferred issue
    malformed_json,      // 200/201 whose body is not JSON
    oversized,           // 200/201 with a body of 2 MiB
    not_found,           // 404
    gone,                // 410
    applied_then_error,  // performs the request, then answers 502 (lost response)
    applied_then_reset,  // performs the request, then drops the connection mid-answer
};

// The fault's name as the control endpoint takes it ("server_error", ...).
[[nodiscard]] std::string_view fault_name(Fault fault);
[[nodiscard]] std::optional<Fault> parse_fault(std::string_view name);

struct FakeComment {
    std::int64_t id = 0;
    std::string body;
    std::int64_t created_at = 0;
};

struct FakeIssue {
    std::int64_t number = 0;
    std::int64_t id = 0;  // never equal to any issue's number, as on GitHub
    std::string title;
    std::string body;
    std::string state = "open";
    std::vector<std::string> labels;
    std::int64_t created_at = 0;  // seconds since 1970, from the fake's clock
    std::int64_t updated_at = 0;  // likewise
    bool deleted = false;         // updates answer 404
    bool transferred = false;     // reads and updates answer 301, comments 410
    std::vector<FakeComment> comments;
    std::optional<std::int64_t> parent;  // the number of its parent issue, if any
};

// GitHub's limit of sub-issues under one parent.
inline constexpr std::size_t kMaxSubIssues = 100;

struct FakeRequest {
    std::string method;
    std::string path;  // with the query
    std::string authorization;
    std::string accept;
    std::string api_version;
    std::string user_agent;
    std::int64_t received_ms = 0;  // system clock, milliseconds since 1970
    std::optional<Fault> fault;    // the fault it was answered with
};

struct FakeGitHubOptions {
    std::string token = "fake-token";  // the one Bearer token accepted
    std::string owner = "harbrook";
    std::string name = "mirror";
    // Seconds since 1970 for updated_at and "since"; the system clock when empty.
    std::function<std::int64_t()> now;
    std::chrono::milliseconds delay{2000};  // for Fault::delay
    bool echo_token = false;                // error bodies quote the Authorization header
    // TLS with this certificate and key (PEM files); plain HTTP when absent.
    std::optional<std::string> cert_path;
    std::optional<std::string> key_path;
};

class FakeGitHub {
  public:
    explicit FakeGitHub(FakeGitHubOptions options = {});
    ~FakeGitHub();  // stops the server
    FakeGitHub(const FakeGitHub&) = delete;
    FakeGitHub& operator=(const FakeGitHub&) = delete;

    // Whether the server is listening; false when it could not start.
    [[nodiscard]] bool running() const;
    [[nodiscard]] int port() const;
    // "http://127.0.0.1:PORT" (https with TLS).
    [[nodiscard]] std::string base_url() const;

    // The next request whose "METHOD path" starts with `prefix` (any request
    // when empty) gets `fault` instead of its answer. Faults queue in order.
    void push_fault(Fault fault, std::string prefix = {});
    // From now on a mutating request fails at random with this probability
    // (half of them after being applied: a lost response, as a 502 or a
    // dropped connection). Seeded.
    void set_random_failures(double probability, std::uint32_t seed);

    [[nodiscard]] std::vector<FakeIssue> issues() const;
    [[nodiscard]] std::vector<FakeRequest> requests() const;
    void clear_requests();
    // Simulates an issue deleted (updates 404) or transferred (301) on GitHub.
    void delete_issue(std::int64_t number);
    void transfer_issue(std::int64_t number);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A self-signed certificate for 127.0.0.1 and its key, written as PEM files
// into a fresh temporary folder that the object removes when destroyed.
class TemporaryCertificate {
  public:
    TemporaryCertificate();
    ~TemporaryCertificate();
    TemporaryCertificate(const TemporaryCertificate&) = delete;
    TemporaryCertificate& operator=(const TemporaryCertificate&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const std::string& cert_path() const { return cert_path_; }
    [[nodiscard]] const std::string& key_path() const { return key_path_; }

  private:
    bool ok_ = false;
    std::string folder_;
    std::string cert_path_;
    std::string key_path_;
};

}  // namespace harbrook::testing

#include "testing/fake_server/fake_server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace harbrook::testing {
namespace {

// The folder the contract suite asked for, or empty. Read here, in test
// code: the core never reads the environment.
std::string record_folder() {
    const char* folder = std::getenv("HARBROOK_CONTRACT_RECORD");
    return folder == nullptr ? std::string() : std::string(folder);
}

// The program's name, so that a record points at the suite that made it.
std::string program_name() {
    return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}

}  // namespace

FakeServer::FakeServer(std::mutex& mutex, std::string service)
    : mutex_(mutex), service_(std::move(service)) {}

FakeServer::~FakeServer() {
    stop();
}

void FakeServer::start(std::unique_ptr<httplib::Server> server) {
    server_ = std::move(server);
    if (!server_->is_valid())
        return;
    // Headers and body go out in separate writes: without this, the
    // client's delayed acknowledgement stalls every answer by ~40 ms.
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        return;
    if (const std::string folder = record_folder(); !folder.empty()) {
        record_path_ = fmt::format("{}/{}-{}-{}.jsonl", folder, service_, getpid(), port_);
        // The answer object of an exchange the client cut short is never
        // recorded; its address may serve the next one, which starts clean.
        server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(record_mutex_);
            faults_.erase(&res);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
            record(req, res);
        });
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that is already running.
    while (!server_->is_running())
        std::this_thread::yield();
}

void FakeServer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

bool FakeServer::running() const {
    return port_ > 0 && thread_.joinable();
}

void FakeServer::hold_back(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay) {
    stopping_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void FakeServer::mark_fault(const httplib::Response& res, std::string_view fault) {
    if (record_path_.empty())
        return;
    std::lock_guard lock(record_mutex_);
    faults_[&res] = std::string(fault);
}

void FakeServer::record(const httplib::Request& req, const httplib::Response& res) {
    using nlohmann::json;
    if (req.path.starts_with("/_fake/"))
        return;
    std::lock_guard lock(record_mutex_);
    json fault = nullptr;
    if (const auto found = faults_.find(&res); found != faults_.end()) {
        fault = found->second;
        faults_.erase(found);
    }
    const json line{{"service", service_},
                    {"program", program_name()},
                    {"method", req.method},
                    {"target", req.target},
                    {"request_body", req.body},
                    {"status", res.status},
                    {"content_type", res.get_header_value("Content-Type")},
                    {"response_body", res.body},
                    {"fault", fault}};
    // Bodies with bytes that are not UTF-8 (tests send such text) are kept
    // readable rather than dropped.
    std::ofstream(record_path_, std::ios::app)
        << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

}  // namespace harbrook::testing

#include "testing/fake_server/fake_server.hpp"

#include <httplib.h>

namespace harbrook::testing {

FakeServer::FakeServer(std::mutex& mutex) : mutex_(mutex) {}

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

}  // namespace harbrook::testing

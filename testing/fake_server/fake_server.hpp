// The HTTP server under a fake of the tests (GitHub, Shopify): a cpp-httplib
// server on 127.0.0.1 at an ephemeral port, answering on threads of its own,
// and its stop, which first releases the answers the fake holds back (a
// scripted delay) so that stopping never waits them out. The fake keeps its
// routes and its state; this is only the server's life.
//
// Threads: started and stopped by the fake's owner; hold_back runs on the
// server's threads with the fake's lock held. The lock is the fake's,
// borrowed: the fake outlives its server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
}

namespace harbrook::testing {

class FakeServer {
  public:
    // `mutex` is the fake's lock, the one its handlers hold around hold_back.
    explicit FakeServer(std::mutex& mutex);
    ~FakeServer();  // stops the server
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Listens with `server` (its routes already set) on 127.0.0.1 at an
    // ephemeral port, and returns once it answers. Once at most; when the
    // server cannot start, running() says so.
    void start(std::unique_ptr<httplib::Server> server);
    // Releases every held-back answer, stops listening and waits for the
    // server's threads. Again: nothing.
    void stop();

    // Whether the server is listening; false when it could not start.
    [[nodiscard]] bool running() const;
    [[nodiscard]] int port() const { return port_; }

    // Holds an answer back for `delay`, or until the server stops. `lock`
    // holds the fake's mutex, released while waiting.
    void hold_back(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay);

  private:
    std::mutex& mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;  // guarded by mutex_
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
};

}  // namespace harbrook::testing

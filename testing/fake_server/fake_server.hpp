// The HTTP server under a fake of the tests (GitHub, Shopify): a cpp-httplib
// server on 127.0.0.1 at an ephemeral port, answering on threads of its own,
// and its stop, which first releases the answers the fake holds back (a
// scripted delay) so that stopping never waits them out. The fake keeps its
// routes and its state; this is only the server's life, and the record of
// its exchanges.
//
// Recording: when the environment names a folder in HARBROOK_CONTRACT_RECORD
// (the contract suite, tests/contract/, sets it), every exchange but the
// fakes' own control requests (paths under /_fake/) is appended to
// FOLDER/SERVICE-PID-PORT.jsonl as one JSON object a line: the service, the
// program, method, target (path and query as sent), request body, status,
// answer's content type and body, and the scripted fault the fake answered
// with (mark_fault), or null. Unset: nothing is written.
//
// Threads: started and stopped by the fake's owner; hold_back and mark_fault
// run on the server's threads with the fake's lock held. The lock is the
// fake's, borrowed: the fake outlives its server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace harbrook::testing {

class FakeServer {
  public:
    // `mutex` is the fake's lock, the one its handlers hold around hold_back.
    // `service` names what the fake stands for in its records ("github").
    FakeServer(std::mutex& mutex, std::string service);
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

    // Says that the answer being built in `res` is the scripted fault
    // `fault`, so that its record says so: a contract check then knows which
    // answers are deliberately not the service's.
    void mark_fault(const httplib::Response& res, std::string_view fault);

  private:
    void record(const httplib::Request& req, const httplib::Response& res);

    std::mutex& mutex_;
    std::string service_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;  // guarded by mutex_
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    // Recording: the file, empty when off; the faults marked on answers in
    // flight, by the answer's address (each lives until its exchange is
    // recorded, on the thread that answers it).
    std::string record_path_;
    std::mutex record_mutex_;
    std::map<const httplib::Response*, std::string> faults_;  // guarded by record_mutex_
};

}  // namespace harbrook::testing

// Runs the built `harbrook` program as a user would: a child process with
// arguments, a controlled environment and standard input, its standard
// output and error collected apart, and its exit status. POSIX only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace harbrook::cli::testing_support {

struct Outcome {
    int status = -1;  // the exit status; 128 + N when killed by signal N
    std::string out;
    std::string err;
};

// A program, its arguments and its whole environment, ready for execve
// (built before fork: the child only calls run()).
class Exec {
  public:
    Exec(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
        : args_(args) {
        for (const auto& [name, value] : env)
            env_texts_.push_back(name + "=" + value);
        for (auto& arg : args_)
            argv_.push_back(arg.data());
        argv_.push_back(nullptr);
        for (auto& text : env_texts_)
            envp_.push_back(text.data());
        envp_.push_back(nullptr);
    }
    Exec(const Exec&) = delete;
    Exec& operator=(const Exec&) = delete;

    // Replaces the (child) process; exits 127 when the program cannot run.
    [[noreturn]] void run() {
        ::execve(argv_[0], argv_.data(), envp_.data());
        ::_exit(127);
    }

  private:
    std::vector<std::string> args_;
    std::vector<std::string> env_texts_;
    std::vector<char*> argv_, envp_;
};

// A child process with pipes on its three standard streams.
class Child {
  public:
    Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        int in[2], out[2], err[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0)
            throw std::runtime_error("pipe failed");
        Exec exec(args, env);
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                ::close(fd);
            exec.run();
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        for (int fd : {in_, out_, err_}) {
            if (fd >= 0)
                ::close(fd);
        }
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void write_stdin(const std::string& text) {
        if (!text.empty() && ::write(in_, text.data(), text.size()) < 0)
            throw std::runtime_error("writing to the child failed");
        ::close(in_);
        in_ = -1;
    }

    void signal(int number) { ::kill(pid_, number); }
    // What the child wrote to standard output so far (read by read_until).
    [[nodiscard]] const std::string& out_so_far() const { return outcome_.out; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // Reads both streams until `done(err so far)` holds or they close;
    // gives whether `done` held.
    bool read_until(const std::function<bool(const std::string&)>& done,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out_ >= 0 || err_ >= 0) {
            if (done && done(outcome_.err))
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the program did not finish in time");
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (::poll(fds, 2, 1000) < 0)
                continue;
            drain(fds[0], out_, outcome_.out);
            drain(fds[1], err_, outcome_.err);
        }
        return done && done(outcome_.err);
    }

    Outcome finish() {
        if (in_ >= 0)
            write_stdin("");
        read_until(nullptr);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        outcome_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return outcome_;
    }

  private:
    static void drain(const pollfd& polled, int& fd, std::string& into) {
        if (fd < 0 || (polled.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            return;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
        } else {
            ::close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool reaped_ = false;
    Outcome outcome_;
};

inline Outcome run_program(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& stdin_text = "") {
    Child child(args, env);
    child.write_stdin(stdin_text);
    return child.finish();
}

// Runs the program on a pseudo-terminal (its three standard streams) and
// gives all it wrote there; throws unless it exits 0. With `sigterm_after`,
// the program gets SIGTERM once it has written that text (for one that runs
// until told to stop).
inline std::string run_on_terminal(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env,
                                   std::string_view sigterm_after = {}) {
    Exec exec(args, env);
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    if (pid == 0)
        exec.run();
    std::string written;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            break;  // EIO once the child has gone and the terminal closed
        written.append(buffer, static_cast<std::size_t>(n));
        if (!sigterm_after.empty() && written.find(sigterm_after) != std::string::npos) {
            ::kill(pid, SIGTERM);
            sigterm_after = {};
        }
    }
    ::close(terminal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the program failed on the terminal: " + written);
    return written;
}

}  // namespace harbrook::cli::testing_support

// The fake GitHub as a program, for tests that run elsewhere (the Windows
// client under Wine): prints its port on standard output, then serves on
// 127.0.0.1 until standard input closes or SIGTERM arrives.
//
// Usage: fake_github_server [--token T] [--repo OWNER/NAME] [--echo-token]
// Faults are scripted over HTTP: POST /_fake/fault?prefix=P with the
// fault's name as the body. Exit status: 0 after a clean stop, 2 on bad
// arguments, 1 when the server cannot start.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "testing/fake_github/fake_github.hpp"

int main(int argc, char** argv) {
    harbrook::testing::FakeGitHubOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--token" && i + 1 < argc) {
            options.token = argv[++i];
        } else if (arg == "--repo" && i + 1 < argc) {
            const std::string repo = argv[++i];
            const auto slash = repo.find('/');
            if (slash == std::string::npos) {
                std::fprintf(stderr, "fake_github_server: --repo takes OWNER/NAME\n");
                return 2;
            }
            options.owner = repo.substr(0, slash);
            options.name = repo.substr(slash + 1);
        } else if (arg == "--echo-token") {
            options.echo_token = true;
        } else {
            std::fprintf(stderr, "fake_github_server: unknown argument: %s\n", arg.c_str());
            return 2;
        }
    }

    // SIGTERM and SIGINT are taken synchronously, beside standard input.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

    harbrook::testing::FakeGitHub server(options);
    if (!server.running()) {
        std::fprintf(stderr, "fake_github_server: could not listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("%d\n", server.port());
    std::fflush(stdout);

    for (;;) {
        timespec wait{0, 100'000'000};
        if (sigtimedwait(&signals, nullptr, &wait) > 0)
            break;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 0) > 0) {
            char buffer[256];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                break;  // end of input: the parent is done
        }
    }
    return 0;
}

// pellaro-dev-backend: runs the local development backend until interrupted and
// prints where its parts listen.
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iostream>

#include "dev_backend.h"

namespace {

void usage() {
    std::cerr << "usage: pellaro-dev-backend [--state-dir DIR] [--domain DOMAIN] [--user NAME]\n";
}

}  // namespace

int main(int argc, char** argv) {
    tolm::devbackend::DevBackendOptions options;
    options.log_to_stderr = true;
    std::string user = "developer";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--state-dir") {
            options.state_dir = argv[++i];
        } else if (i + 1 < argc && arg == "--domain") {
            options.broker_domain = argv[++i];
        } else if (i + 1 < argc && arg == "--user") {
            user = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked before any thread starts, so only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::string error;
    auto backend = tolm::devbackend::DevBackend::start(options, error);
    if (!backend) {
        std::cerr << "pellaro-dev-backend: " << error << "\n";
        return 1;
    }
    // The login credential is a secret: it goes to a 0600 file, not the terminal.
    const std::string login_file = backend->state_dir() + "/login-credential";
    {
        std::ofstream out(login_file, std::ios::trunc);
        chmod(login_file.c_str(), 0600);
        out << backend->create_login(user) << "\n";
    }
    std::cout << "backend URL       " << backend->base_url() << "\n"
              << "broker URL        " << backend->broker_url() << "\n"
              << "broker served at  " << backend->broker_connect_to() << " (wss)\n"
              << "broker domain     " << backend->broker_domain() << "\n"
              << "CA file           " << backend->ca_file() << "\n"
              << "login credential  in " << login_file << " (user " << user << ")\n"
              << "state folder      " << backend->state_dir() << "\n"
              << "export TOLM_CURL_CA_BUNDLE=" << backend->ca_file() << "\n"
              << "Stop with Ctrl-C." << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
    std::cout << "stopping" << std::endl;
    return 0;
}

#pragma once

namespace tolm {
class App;
}

namespace tolm::app {

// The main of a stream-session child process; returns its exit code.
int run_stream_session(int argc, char** argv);

// The main of the host child process; returns its exit code.
int run_two_process_host(int argc, char** argv);

// Claims "--windows-input-helper" and runs the input helper on the pipe named by "--pipe".
bool handle_windows_input_helper_cli(int argc, char** argv, int& exit_code);

// Claims "--host", "--client" or "--headless" and runs a start-up session from
// the command line.
bool handle_startup_session_cli(int argc, char** argv, App& app, int& exit_code);

}  // namespace tolm::app

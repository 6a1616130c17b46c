#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/log/event_log.h"

namespace {

// The log must not land in the user's real state folder: every copy goes to
// a private folder that is removed at exit (after the writer has flushed).
struct BenchLogFolder {
    std::string path;
    BenchLogFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellaro-bench-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path = pattern;
        ::setenv("TOLM_STATE_DIR", (path + "/state").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder().path, ec);
        });
    }
    static BenchLogFolder& folder();
};

BenchLogFolder& BenchLogFolder::folder() {
    static BenchLogFolder instance;
    return instance;
}

void BM_EventLog(benchmark::State& state) {
    BenchLogFolder::folder();
    const std::string text =
        "HostService::tick clients=2 video-kbps=18000 audio=on loss=0.01 rtt-ms=12 thread=" +
        std::to_string(state.thread_index());
    for (auto _ : state) tolm::event_log(text);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLog)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

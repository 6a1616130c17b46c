// Cost of the interface bridge: a property set and get, a callback from the
// window into C++, and the start-up of a window to its first turned frame.
// Runs inside the interface host (see the README).
#include <benchmark/benchmark.h>

#include "app/ui/node/node_backend.h"
#include "fixture/gen.h"
#include "gallery/main_gallery.h"

namespace {

void BM_SetGetProperty(benchmark::State& state) {
    auto w = fx::Fixture::create();
    int i = 0;
    for (auto _ : state) {
        w->set_counter(++i);
        benchmark::DoNotOptimize(w->get_counter());
    }
}
BENCHMARK(BM_SetGetProperty);

void BM_CallbackIntoCpp(benchmark::State& state) {
    auto w = fx::Fixture::create();
    w->on_compute([](int a, int b) { return a + b; });
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(w->invoke_compute(++i, 1));
}
BENCHMARK(BM_CallbackIntoCpp);

void BM_GalleryToFirstFrame(benchmark::State& state) {
    for (auto _ : state) {
        auto g = gx::MainGallery::create();
        g->show();
        // One turn of the loop lays out and draws the window.
        tolm::ui::invoke_from_event_loop([] { tolm::ui::quit_event_loop(); });
        tolm::ui::run_event_loop();
        g->hide();
    }
}
BENCHMARK(BM_GalleryToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int tolm::ui::node::addon_main(const std::vector<std::string>& args) {
    std::vector<std::string> storage = {"ui_bridge_bench"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    benchmark::Initialize(&argc, argv.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

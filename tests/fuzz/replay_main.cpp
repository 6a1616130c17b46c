// Driver for builds without libFuzzer: runs the target on its seed frames and on a bounded
// number of seeded mutations of them. With a directory argument it writes the seeds there
// instead, one file per frame, as the libFuzzer corpus.
#include <cstdio>
#include <random>
#include <string>

#include "fuzz_target.h"

int main(int argc, char** argv) {
    const auto seeds = fuzz_seed_frames();
    if (argc == 2) {
        for (size_t i = 0; i < seeds.size(); ++i) {
            const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i);
            FILE* f = std::fopen(path.c_str(), "wb");
            if (f == nullptr) return 1;
            std::fwrite(seeds[i].data(), 1, seeds[i].size(), f);
            std::fclose(f);
        }
        return 0;
    }
    std::mt19937 rng(12345);
    for (const auto& seed : seeds) {
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        for (int i = 0; i < 2000; ++i) {
            std::vector<uint8_t> b = seed;
            for (int e = 0, edits = 1 + int(rng() % 4); e < edits; ++e) {
                if (rng() % 4 == 0 && !b.empty()) {
                    b.resize(rng() % b.size());
                } else if (!b.empty()) {
                    b[rng() % b.size()] = uint8_t(rng());
                }
            }
            auto* copy = new uint8_t[b.size() + 1];
            std::copy(b.begin(), b.end(), copy);
            LLVMFuzzerTestOneInput(copy, b.size());
            delete[] copy;
        }
    }
    std::printf("replayed %zu seeds with mutations\n", seeds.size());
    return 0;
}

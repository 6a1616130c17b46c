// Shared declarations of the decoder fuzz targets: each target file defines
// LLVMFuzzerTestOneInput and the seed frames its corpus starts from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Valid frames of the target's family, written to its seed corpus.
std::vector<std::vector<uint8_t>> fuzz_seed_frames();

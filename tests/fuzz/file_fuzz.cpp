// Clipboard file payloads and the storage record (payload-level decoders).
#include "fuzz_target.h"
#include "transport/codec/file/file_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TolmClipboardFileMetaView meta;
    if (tolm_clipboard_decode_file_meta_payload(data, size, &meta) == 0) {
        TolmClipboardFileMetaIterator it;
        tolm_clipboard_file_meta_iterator_init(&meta, &it);
        TolmClipboardFileEntry entry;
        int has = 0;
        while (tolm_clipboard_file_meta_iterator_next(&it, &entry, &has) == 0 && has) {
        }
    }
    TolmClipboardFileDataView file_data;
    tolm_clipboard_decode_file_data(data, size, &file_data);
    uint16_t id;
    uint8_t status;
    tolm_clipboard_decode_file_ack(data, size, &id, &status);
    TolmFileStorage storage;
    tolm_file_storage_decode(data, size, &storage);
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    uint8_t out[256];
    uint64_t n = 0;
    TolmClipboardFile files[] = {{reinterpret_cast<const uint8_t*>("a.txt"), 5, 10},
                                 {reinterpret_cast<const uint8_t*>("b"), 1, 20}};
    if (tolm_clipboard_encode_file_meta_payload(7, files, 2, out, sizeof out, &n) == 0) {
        seeds.emplace_back(out, out + n);
    }
    const uint8_t bytes[] = {1, 2, 3};
    if (tolm_clipboard_encode_file_data(1, 0, 0, 1, bytes, 3, out, sizeof out, &n) == 0) {
        seeds.emplace_back(out, out + n);
    }
    TolmFileStorage storage = {5, 10, 1};
    if (tolm_file_storage_encode(&storage, out, sizeof out) == 0) {
        seeds.emplace_back(out, out + TOLM_FILE_STORAGE_SIZE);
    }
    return seeds;
}

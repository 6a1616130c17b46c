// Clipboard file frames (meta list, data pieces, acknowledgements), the generic
// resumable file-transfer frame and the receiver's storage record.
#pragma once

#include <cstdint>

#include "transport/codec/control/control_frame.h"

inline constexpr uint64_t TOLM_FILE_TRANSFER_MAX_BODY = 1024;
inline constexpr uint64_t TOLM_FILE_STORAGE_SIZE = 21;

enum TolmClipboardFileStatus : uint8_t {
    TOLM_CLIPBOARD_FILE_STATUS_0 = 0,
    TOLM_CLIPBOARD_FILE_STATUS_CLIENT_ACK = 1,
    TOLM_CLIPBOARD_FILE_STATUS_HOST_ACK = 2,
    TOLM_CLIPBOARD_FILE_STATUS_3 = 3,
};

struct TolmClipboardFile {
    const uint8_t* name;
    uint16_t name_length;
    uint64_t size;
};

struct TolmClipboardFileMetaView {
    uint16_t transfer_id;
    uint16_t file_count;
    uint64_t total_size;
    const uint8_t* entries;
    uint64_t entries_length;
};

struct TolmClipboardFileMetaIterator {
    const uint8_t* position;
    const uint8_t* end;
    uint32_t files_left;
};

struct TolmClipboardFileEntry {
    const uint8_t* name;
    uint16_t name_length;
    uint64_t size;
};

struct TolmClipboardFileDataView {
    uint16_t transfer_id;
    uint16_t file_index;
    uint64_t offset;
    uint8_t last_piece;
    const uint8_t* data;
    uint64_t data_length;
};

struct TolmFileTransferFrame {
    uint8_t kind;
    uint64_t transfer_id;
    uint32_t arg32;
    uint64_t arg64;
    const uint8_t* body;
    uint64_t body_length;
};

struct TolmFileStorage {
    uint64_t available;
    uint64_t total;
    uint8_t known;
};

int tolm_clipboard_file_meta_payload_size(const TolmClipboardFile* files, uint32_t count,
                                          uint64_t* size, uint64_t* total_size);
int tolm_clipboard_encode_file_meta_payload(uint16_t transfer_id, const TolmClipboardFile* files,
                                            uint32_t count, uint8_t* out, uint64_t capacity,
                                            uint64_t* needed);
int tolm_clipboard_encode_file_meta_control(uint16_t type, uint16_t transfer_id,
                                            const TolmClipboardFile* files, uint32_t count,
                                            uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_clipboard_decode_file_meta_payload(const uint8_t* payload, uint64_t length,
                                            TolmClipboardFileMetaView* view);
void tolm_clipboard_file_meta_iterator_init(const TolmClipboardFileMetaView* view,
                                            TolmClipboardFileMetaIterator* iterator);
int tolm_clipboard_file_meta_iterator_next(TolmClipboardFileMetaIterator* iterator,
                                           TolmClipboardFileEntry* entry, int* has_entry);

int tolm_clipboard_encode_file_data(uint16_t transfer_id, uint16_t file_index, uint64_t offset,
                                    uint8_t last_piece, const uint8_t* data, uint64_t length,
                                    uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_clipboard_encode_file_data_control(uint16_t type, uint16_t transfer_id,
                                            uint16_t file_index, uint64_t offset,
                                            uint8_t last_piece, const uint8_t* data,
                                            uint64_t length, uint8_t* out, uint64_t capacity,
                                            uint64_t* needed);
int tolm_clipboard_decode_file_data(const uint8_t* payload, uint64_t length,
                                    TolmClipboardFileDataView* view);
int tolm_control_encode_clipboard_file_ack(uint16_t type, uint16_t transfer_id, uint8_t status,
                                           uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_clipboard_decode_file_ack(const uint8_t* payload, uint64_t length, uint16_t* transfer_id,
                                   uint8_t* status);

int tolm_file_transfer_encode(uint16_t type, const TolmFileTransferFrame* frame, uint8_t* out,
                              uint64_t capacity, uint64_t* needed);
int tolm_file_transfer_decode(const TolmControlMessage* message, TolmFileTransferFrame* frame);
int tolm_file_storage_encode(const TolmFileStorage* storage, uint8_t* out, uint64_t capacity);
int tolm_file_storage_decode(const uint8_t* bytes, uint64_t length, TolmFileStorage* storage);

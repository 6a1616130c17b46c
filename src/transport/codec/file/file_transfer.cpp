#include "transport/codec/file/file_transfer.h"

#include <cstring>

#include "transport/codec/bytes.h"
#include "transport/codec/control/frame_writer.h"

using namespace tolm::codec;

namespace {

constexpr uint8_t kStorageTag[4] = {0x46, 0x53, 0x50, 0x01};

bool storage_valid(uint8_t known, uint64_t available, uint64_t total) {
    if (known > 1) return false;
    return known == 0 ? (available == 0 && total == 0) : total >= available;
}

void write_meta(uint8_t* p, uint16_t transfer_id, const TolmClipboardFile* files, uint16_t count,
                uint64_t total) {
    put_u16be(p, transfer_id);
    put_u16be(p + 2, count);
    put_u64be(p + 4, total);
    uint8_t* w = p + 12;
    for (uint16_t i = 0; i < count; ++i) {
        put_u64be(w, files[i].size);
        put_u16be(w + 8, files[i].name_length);
        if (files[i].name_length != 0) std::memmove(w + 10, files[i].name, files[i].name_length);
        w += 10 + files[i].name_length;
    }
}

void write_data_header(uint8_t* p, uint16_t transfer_id, uint16_t file_index, uint64_t offset,
                       uint8_t last_piece, uint64_t length) {
    put_u16be(p, transfer_id);
    put_u16be(p + 2, file_index);
    put_u64be(p + 4, offset);
    put_u32be(p + 12, uint32_t(length));
    p[16] = last_piece;
    p[17] = p[18] = p[19] = 0;
}

}  // namespace

int tolm_clipboard_file_meta_payload_size(const TolmClipboardFile* files, uint32_t count,
                                          uint64_t* size, uint64_t* total_size) {
    const uint16_t n = uint16_t(count);
    if (size == nullptr || (files == nullptr && n != 0)) return TOLM_ERR_INVALID;
    uint64_t bytes = 12;
    uint64_t total = 0;
    for (uint16_t i = 0; i < n; ++i) {
        if (files[i].name == nullptr && files[i].name_length != 0) return TOLM_ERR_INVALID;
        if (total + files[i].size < total) return TOLM_ERR_SIZE;
        total += files[i].size;
        bytes += 10 + uint64_t(files[i].name_length);  // at most 65,535 x 65,545: no overflow
    }
    *size = bytes;
    if (total_size != nullptr) *total_size = total;
    return TOLM_OK;
}

int tolm_clipboard_encode_file_meta_payload(uint16_t transfer_id, const TolmClipboardFile* files,
                                            uint32_t count, uint8_t* out, uint64_t capacity,
                                            uint64_t* needed) {
    if (needed == nullptr) return TOLM_ERR_INVALID;
    uint64_t total = 0;
    const int rc = tolm_clipboard_file_meta_payload_size(files, count, needed, &total);
    if (rc != TOLM_OK) return rc;
    if (out == nullptr) return TOLM_ERR_INVALID;
    if (capacity < *needed) return TOLM_ERR_SIZE;
    write_meta(out, transfer_id, files, uint16_t(count), total);
    return TOLM_OK;
}

int tolm_clipboard_encode_file_meta_control(uint16_t type, uint16_t transfer_id,
                                            const TolmClipboardFile* files, uint32_t count,
                                            uint8_t* out, uint64_t capacity, uint64_t* needed) {
    if ((type != TOLM_CONTROL_CLIPBOARD_FILE_META_CS &&
         type != TOLM_CONTROL_CLIPBOARD_FILE_META_SS && type != TOLM_CONTROL_FILE_UPLOAD_META_CS) ||
        needed == nullptr) {
        return TOLM_ERR_INVALID;
    }
    uint64_t size = 0;
    uint64_t total = 0;
    const int rc = tolm_clipboard_file_meta_payload_size(files, count, &size, &total);
    if (rc != TOLM_OK) return rc;
    uint8_t* p = nullptr;
    const int frame_rc = begin_control_frame(type, size, out, capacity, needed, &p);
    if (frame_rc != TOLM_OK) return frame_rc;
    write_meta(p, transfer_id, files, uint16_t(count), total);
    return TOLM_OK;
}

int tolm_clipboard_decode_file_meta_payload(const uint8_t* payload, uint64_t length,
                                            TolmClipboardFileMetaView* view) {
    if (payload == nullptr || view == nullptr || length < 12) return TOLM_ERR_INVALID;
    const uint16_t count = get_u16be(payload + 2);
    uint64_t pos = 12;
    for (uint16_t i = 0; i < count; ++i) {
        if (length - pos < 10) return TOLM_ERR_SIZE;
        const uint16_t name_length = get_u16be(payload + pos + 8);
        if (length - pos - 10 < name_length) return TOLM_ERR_SIZE;
        pos += 10 + uint64_t(name_length);
    }
    if (pos != length) return TOLM_ERR_INVALID;
    *view = {get_u16be(payload), count, get_u64be(payload + 4), payload + 12, length - 12};
    return TOLM_OK;
}

void tolm_clipboard_file_meta_iterator_init(const TolmClipboardFileMetaView* view,
                                            TolmClipboardFileMetaIterator* iterator) {
    if (iterator == nullptr) return;
    if (view == nullptr || view->entries == nullptr) {
        *iterator = {nullptr, nullptr, 0};
        return;
    }
    *iterator = {view->entries, view->entries + view->entries_length, view->file_count};
}

int tolm_clipboard_file_meta_iterator_next(TolmClipboardFileMetaIterator* it,
                                           TolmClipboardFileEntry* entry, int* has_entry) {
    if (it == nullptr || entry == nullptr || has_entry == nullptr) return TOLM_ERR_INVALID;
    *has_entry = 0;
    if (it->files_left == 0) return TOLM_OK;
    const uint64_t left = uint64_t(it->end - it->position);
    if (it->position == nullptr || left < 10) return TOLM_ERR_SIZE;
    const uint16_t name_length = get_u16be(it->position + 8);
    if (left - 10 < name_length) return TOLM_ERR_SIZE;
    *entry = {it->position + 10, name_length, get_u64be(it->position)};
    it->position += 10 + name_length;
    --it->files_left;
    *has_entry = 1;
    return TOLM_OK;
}

int tolm_clipboard_encode_file_data(uint16_t transfer_id, uint16_t file_index, uint64_t offset,
                                    uint8_t last_piece, const uint8_t* data, uint64_t length,
                                    uint8_t* out, uint64_t capacity, uint64_t* needed) {
    if (needed == nullptr || length > UINT32_MAX || (data == nullptr && length != 0)) {
        return TOLM_ERR_INVALID;
    }
    *needed = 20 + length;
    if (out == nullptr) return TOLM_ERR_INVALID;
    if (capacity < *needed) return TOLM_ERR_SIZE;
    write_data_header(out, transfer_id, file_index, offset, last_piece, length);
    if (length != 0) std::memmove(out + 20, data, length);
    return TOLM_OK;
}

int tolm_clipboard_encode_file_data_control(uint16_t type, uint16_t transfer_id,
                                            uint16_t file_index, uint64_t offset,
                                            uint8_t last_piece, const uint8_t* data,
                                            uint64_t length, uint8_t* out, uint64_t capacity,
                                            uint64_t* needed) {
    if (!is_one_of(type, TOLM_CONTROL_CLIPBOARD_FILE_DATA_CS,
                   TOLM_CONTROL_CLIPBOARD_FILE_DATA_SS) ||
        length > UINT32_MAX || (data == nullptr && length != 0)) {
        return TOLM_ERR_INVALID;
    }
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, 20 + length, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    write_data_header(p, transfer_id, file_index, offset, last_piece, length);
    if (length != 0) std::memmove(p + 20, data, length);
    return TOLM_OK;
}

int tolm_clipboard_decode_file_data(const uint8_t* payload, uint64_t length,
                                    TolmClipboardFileDataView* view) {
    if (payload == nullptr || view == nullptr || length < 20) return TOLM_ERR_INVALID;
    const uint32_t data_length = get_u32be(payload + 12);
    if (data_length > length - 20) return TOLM_ERR_SIZE;
    *view = {get_u16be(payload), get_u16be(payload + 2), get_u64be(payload + 4),
             payload[16],        payload + 20,           data_length};
    return TOLM_OK;
}

int tolm_control_encode_clipboard_file_ack(uint16_t type, uint16_t transfer_id, uint8_t status,
                                           uint8_t* out, uint64_t capacity, uint64_t* needed) {
    if (!is_one_of(type, TOLM_CONTROL_CLIPBOARD_FILE_ACK_CS, TOLM_CONTROL_CLIPBOARD_FILE_ACK_SS) ||
        status > 3) {
        return TOLM_ERR_INVALID;
    }
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, 3, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u16be(p, transfer_id);
    p[2] = status;
    return TOLM_OK;
}

int tolm_clipboard_decode_file_ack(const uint8_t* payload, uint64_t length, uint16_t* transfer_id,
                                   uint8_t* status) {
    if (payload == nullptr || transfer_id == nullptr || status == nullptr || length != 3 ||
        payload[2] > 3) {
        return TOLM_ERR_INVALID;
    }
    *transfer_id = get_u16be(payload);
    *status = payload[2];
    return TOLM_OK;
}

int tolm_file_transfer_encode(uint16_t type, const TolmFileTransferFrame* frame, uint8_t* out,
                              uint64_t capacity, uint64_t* needed) {
    if (!is_one_of(type, TOLM_CONTROL_FILE_TRANSFER_CS, TOLM_CONTROL_FILE_TRANSFER_SS) ||
        frame == nullptr || frame->kind < 1 || frame->kind > 17 || frame->transfer_id == 0 ||
        frame->body_length > TOLM_FILE_TRANSFER_MAX_BODY ||
        (frame->body == nullptr && frame->body_length != 0)) {
        return TOLM_ERR_INVALID;
    }
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, 24 + frame->body_length, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = 1;
    p[1] = frame->kind;
    put_u64be(p + 4, frame->transfer_id);
    put_u32be(p + 12, frame->arg32);
    put_u64be(p + 16, frame->arg64);
    if (frame->body_length != 0) std::memmove(p + 24, frame->body, frame->body_length);
    return TOLM_OK;
}

int tolm_file_transfer_decode(const TolmControlMessage* message, TolmFileTransferFrame* frame) {
    const uint8_t* p =
        payload_of(message, TOLM_CONTROL_FILE_TRANSFER_CS, TOLM_CONTROL_FILE_TRANSFER_SS);
    if (p == nullptr || frame == nullptr || message->length < 24 ||
        message->length > 24 + TOLM_FILE_TRANSFER_MAX_BODY || p[0] != 1 || p[1] < 1 || p[1] > 17 ||
        p[2] != 0 || p[3] != 0) {
        return TOLM_ERR_INVALID;
    }
    const uint64_t id = get_u64be(p + 4);
    if (id == 0) return TOLM_ERR_INVALID;
    *frame = {p[1], id, get_u32be(p + 12), get_u64be(p + 16), p + 24, message->length - 24};
    return TOLM_OK;
}

int tolm_file_storage_encode(const TolmFileStorage* storage, uint8_t* out, uint64_t capacity) {
    if (storage == nullptr || out == nullptr || capacity < TOLM_FILE_STORAGE_SIZE ||
        !storage_valid(storage->known, storage->available, storage->total)) {
        return TOLM_ERR_INVALID;
    }
    std::memcpy(out, kStorageTag, 4);
    out[4] = storage->known;
    put_u64be(out + 5, storage->available);
    put_u64be(out + 13, storage->total);
    return TOLM_OK;
}

int tolm_file_storage_decode(const uint8_t* bytes, uint64_t length, TolmFileStorage* storage) {
    if (storage == nullptr) return TOLM_ERR_INVALID;
    std::memset(storage, 0, sizeof *storage);
    if (bytes == nullptr || length != TOLM_FILE_STORAGE_SIZE ||
        std::memcmp(bytes, kStorageTag, 4) != 0) {
        return TOLM_ERR_INVALID;
    }
    const uint64_t available = get_u64be(bytes + 5);
    const uint64_t total = get_u64be(bytes + 13);
    if (!storage_valid(bytes[4], available, total)) return TOLM_ERR_INVALID;
    *storage = {available, total, bytes[4]};
    return TOLM_OK;
}

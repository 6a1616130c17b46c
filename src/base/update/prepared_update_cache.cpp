#include "base/update/prepared_update_cache.h"

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/state_dir.h"
#include "base/update/installer_verify.h"
#include "platform/fs/directories.h"

namespace tolm::update {
namespace fs = std::filesystem;

namespace detail {

bool plain_path(const fs::path& path, bool directory) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
    // No component on the way may be a link: a redirected folder could pass
    // someone else's file off as our installer.
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
    for (fs::path at = absolute.parent_path(); !at.empty(); at = at.parent_path()) {
        if (::lstat(at.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return false;
        if (at == at.root_path()) break;
    }
    return true;
}

bool owned_attempt(const fs::path& folder, const fs::path& cache) {
    const std::string name = folder.filename().string();
    return folder.parent_path() == cache && name.size() > 8 && name.starts_with("download-") &&
           plain_path(folder, true);
}

}  // namespace detail

std::string installer_file_name(std::string_view platform) {
    if (platform == "windows") return "Pellaro-Setup.exe";
    if (platform == "macos") return "Pellaro.dmg";
    return {};
}

fs::path update_cache_directory(std::string& error) {
    const fs::path state = state_dir();
    platform::create_private_directories(state);
    std::error_code ec;
    const fs::path folder = fs::absolute(state / "updates", ec);
    if (ec || !platform::create_private_directories(folder) || !detail::plain_path(folder, true)) {
        error = "The update cache is unavailable or redirected";
        return {};
    }
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) {
        error = "Unable to resolve the update cache";
        return {};
    }
    return canonical;
}

namespace {

std::string receipt_text(const UpdateCheckResult& result) {
    // nlohmann's object keeps its keys in byte order, which is the receipt's order.
    nlohmann::json receipt = {
        {"arch", result.arch},
        {"automaticUpdates", true},
        {"channel", result.channel},
        {"downloadUrl", result.download_url},
        {"installerType", result.installer_type},
        {"latestVersion", result.latest_version},
        {"mandatory", result.mandatory},
        {"platform", result.platform},
        {"receiptVersion", 1},
        {"sha256", result.sha256},
        {"sizeBytes", result.size_bytes},
        {"updateAvailable", true},
    };
    return receipt.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool exists_in_any_form(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::uintmax_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

bool save_prepared_update(const fs::path& installer, const UpdateCheckResult& result,
                          std::string& error) {
    try {
        std::string cache_error;
        const fs::path cache = update_cache_directory(cache_error);
        const fs::path folder = installer.parent_path();
        const std::string name = installer_file_name(result.platform);
        if (cache.empty() || !detail::owned_attempt(folder, cache) || name.empty() ||
            installer.filename() != name || !detail::plain_path(installer, false) ||
            size_or_zero(installer) != result.size_bytes) {
            error = "The prepared update is not in its private cache";
            return false;
        }
        const std::string text = receipt_text(result);
        const UpdateCheckResult reread = parse_update_manifest(
            text, result.current_version, result.platform, result.arch, result.channel);
        if (!reread.checked || !reread.update_available) {
            error = "The prepared update metadata is invalid";
            return false;
        }
        const fs::path temporary = folder / kReceiptTemporaryName;
        const fs::path receipt = folder / kReceiptName;
        if (exists_in_any_form(temporary) || exists_in_any_form(receipt)) {
            error = "The prepared update receipt already exists";
            return false;
        }
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.flush();
            if (!out) {
                error = "Unable to persist the prepared update";
                return false;
            }
        }
        fs::rename(temporary, receipt);
        return true;
    } catch (const std::exception& failure) {
        error = std::string("Unable to persist the prepared update: ") + failure.what();
        return false;
    }
}

namespace {

// Deletes the installer, and only when that worked its signature, receipt and folder.
void remove_prepared_files(const fs::path& folder, const fs::path& installer) {
    std::error_code ec;
    if (!fs::remove(installer, ec) || ec) return;
    fs::remove(installer_signature_path(installer), ec);
    fs::remove(folder / kReceiptName, ec);
    fs::remove(folder, ec);
}

bool read_receipt(const fs::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(kMaxManifestBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return false;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text.size() <= kMaxManifestBytes;
}

}  // namespace

PendingUpdate find_prepared_update(const std::string& current, const std::string& platform,
                                   const std::string& arch, const std::string& channel,
                                   const std::string& expected_sha256) {
    PendingUpdate best;
    std::string ignored;
    const fs::path cache = update_cache_directory(ignored);
    const std::string name = installer_file_name(platform);
    if (cache.empty() || name.empty()) return best;

    std::error_code ec;
    fs::directory_iterator it(cache, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        try {
            const fs::path folder = it->path();
            const fs::path receipt = folder / kReceiptName;
            if (!detail::owned_attempt(folder, cache) || !detail::plain_path(receipt, false) ||
                size_or_zero(receipt) > kMaxManifestBytes) {
                continue;
            }
            std::string text;
            if (!read_receipt(receipt, text)) continue;
            const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
            if (!json.is_object()) continue;
            const auto version = json.find("receiptVersion");
            const bool version_one = version != json.end() && version->is_number_integer() &&
                                     version->get<std::int64_t>() == 1;
            if (!version_one) continue;
            UpdateCheckResult result =
                parse_update_manifest(text, "0.0.0", platform, arch, channel);
            if (!result.checked || !result.update_available) continue;
            const fs::path installer = folder / name;
            if (!detail::plain_path(installer, false) ||
                size_or_zero(installer) != result.size_bytes) {
                continue;
            }
            if (compare_versions(result.latest_version, current) <= 0) {
                // Installed or superseded: nothing will ever start it again.
                remove_prepared_files(folder, installer);
                continue;
            }
            result.current_version = current;
            if (!expected_sha256.empty() && expected_sha256 != result.sha256) continue;
            if (!best.result.checked ||
                compare_versions(result.latest_version, best.result.latest_version) > 0) {
                best.result = std::move(result);
                best.installer = installer;
            }
        } catch (...) {
            continue;
        }
    }
    return best;
}

void discard_prepared_update(const PendingUpdate& pending) {
    try {
        std::string ignored;
        const fs::path cache = update_cache_directory(ignored);
        const fs::path folder = pending.installer.parent_path();
        const std::string name = installer_file_name(pending.result.platform);
        if (cache.empty() || name.empty() || !detail::owned_attempt(folder, cache) ||
            pending.installer.filename() != name) {
            return;
        }
        remove_prepared_files(folder, pending.installer);
    } catch (...) {
    }
}

}  // namespace tolm::update

#pragma once

#include <filesystem>
#include <string>

#include "base/update/update_check.h"

namespace tolm::update {

// The settings.conf key that holds the publisher's public key (base64 of the
// DER SubjectPublicKeyInfo, RSA or EC) that installers must be signed with.
inline constexpr const char* kPublisherKeySetting = "update.publisherKey";

// The installer's detached signature (SHA-256, DER) lives beside it under the
// installer's name plus ".sig".
std::filesystem::path installer_signature_path(const std::filesystem::path& installer);

// Checks on one open descriptor that the installer is an absolute ".exe"
// regular file (no link), of the published size and SHA-256, and that its
// detached signature verifies against the publisher key. Fills `error`.
bool verify_update_installer(const std::filesystem::path& installer,
                             const UpdateCheckResult& result, std::string& error);

// Verifies again on a descriptor that stays open and starts that very file,
// detached, without waiting for it. True once the installer process runs.
bool launch_update_installer(const std::filesystem::path& installer,
                             const UpdateCheckResult& result, std::string& error);

}  // namespace tolm::update

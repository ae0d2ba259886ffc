// The new version's installer, from the update window: downloaded over
// https from the configured update host into a private folder, checked
// against the SHA-256 digest the service publishes in its version answer
// before anything runs, then started through the platform layer without a
// shell.  Blocking (run on a worker), never throwing, Qt-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "client/client.h"

namespace orvacloud::client {

// The texts the update window shows.
inline constexpr const char* kDownloadFailed = "Download failed";
inline constexpr const char* kInstallerRefused =
    "The downloaded update did not pass its check and was removed. Please try again.";
inline constexpr const char* kInstallerNotStarted =
    "The update could not be started. Please try again.";

// "Downloading 250.0 KB out of 500.0 KB" (MB from a total of 1 MiB up;
// figures rounded to 2 places, at least one shown), or "Downloading
// Update" when the total is not known (0 or less).
std::string download_progress_text(std::int64_t received, std::int64_t total);

// Downloads the installer at `url` and checks it.  `progress(received,
// total)` runs on the calling thread as bytes arrive (total 0 or less when
// not known); `cancel` set stops the transfer.  On success the checked
// file, alone in a folder only the user can read; on any failure (an
// address that is not https on the update host, no published digest, an
// error status, a dropped or stalled transfer, one that lasts longer than
// the length it announced takes at the floor rate, a digest that does not
// match) nothing of it stays on disk and the text says what to show
// (kDownloadFailed or kInstallerRefused).
Result<std::filesystem::path> download_installer(
    const std::string& url, const std::function<void(std::int64_t, std::int64_t)>& progress,
    const std::atomic<bool>* cancel = nullptr);

// True where a downloaded installer can run; elsewhere "Update Now" sends
// the user to the download page.
bool installers_run_here();

// Starts a checked installer silently (kInstallerNotStarted when the
// system refuses it).
Result<Done> start_installer(const std::filesystem::path& installer);

// Removes a downloaded installer and its private folder.
void discard_installer(const std::filesystem::path& installer);

// Seconds to connect and without data before a download counts as
// dropped (60 each; tests shorten them).
void set_installer_timeouts(long connect_seconds, long idle_seconds);

}  // namespace orvacloud::client

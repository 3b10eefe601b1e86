// Crash reports and usage statistics.
//
// handleCrash is the handler for SIGFPE, SIGILL, SIGBUS, SIGSEGV, SIGQUIT and
// SIGUSR1 (installed by setupExceptionHandlers in lyrd.cpp).  It writes stack
// traces to "/tmp/lyrd_crash.log", packs an archive into the media
// directory's "crashes" folder by the "ShareCrashData" level (from a copy
// with every secret masked), and uploads it only when the
// "CrashReportServer" setting names a server.  The archiver and the
// uploader run from argument vectors, never through a shell.  The fatal
// signals end the process; SIGQUIT and SIGUSR1 end the main loop in order.
//
// PublishStatsBackground is called from the main loop only; it publishes at
// most once per 10 days, on a detached thread, when "statsPublish" is
// "Enabled".
#pragma once

#include <string>
#include <vector>

void handleCrash(int sig);
void PublishStatsBackground(std::string reason);
void PublishStatsForce(std::string reason);

// Pieces of the crash report, exposed for tests.
namespace crash {
// Deletes the oldest archives (by modification time) while more than
// `keep` remain.
void RotateArchives(const std::string& dir, size_t keep);
// Copies what a ShareCrashData level (1, 2, 3 or more) shares into stage,
// every secret masked: the crash log, the settings (secret settings'
// values as "****"), config/, tmp/ and logs/lyrd.log of mediaDir.  Returns
// the names to pack, relative to stage.
std::vector<std::string> StageReport(const std::string& stage, const std::string& mediaDir,
                                     const std::string& crashLog, int level);
// The archiver's and the uploader's argument vectors (run without a shell).
std::vector<std::string> ZipArguments(const std::string& archive, const std::vector<std::string>& parts);
std::vector<std::string> UploadArguments(const std::string& archive, const std::string& server);
// Reset the 10-day limit (tests only).
void ResetStatsClockForTesting();
}  // namespace crash

// The local text command socket: a Unix datagram socket at "/run/lyrd/LYRD"
// (linked from "/tmp/LYRD") that answers short comma-separated commands from
// scripts and the web front end, one reply datagram per request.  Among
// them "ResetToken": clears the API token (settings file and memory) for
// someone at the board who lost it.
//
// Threading: Command_Initialize, CommandProc, CommandSignalProc and
// ProcessCommand run on the main thread.  The SIGINT/SIGTERM handler
// installed here only notes the signal; CommandSignalProc, called by the main
// loop after every wait, logs it and requests the orderly stop.
#pragma once

#include <string>

// Size of a request buffer (a request holds at most COMMAND_BUFFER_SIZE - 1 bytes)
// and of the reply buffer ProcessCommand writes into.
const int COMMAND_BUFFER_SIZE = 4096;

int Command_Initialize();
void CommandProc();
// Acts on a SIGINT or SIGTERM the handler noted: closes playing media and
// requests an orderly stop.  Does nothing when none came.
void CommandSignalProc();
void CloseCommand();

// Runs one command.  Writes the reply into `reply` (COMMAND_BUFFER_SIZE bytes)
// or, for replies of unbounded size, returns a malloc'ed string the caller
// frees (then `reply` is unused).
char* ProcessCommand(char* command, char* reply);

// Sends one command to the daemon running on this board (its socket) and
// waits up to timeoutMs for the answer; false when none runs or it did not
// answer.  For the command line's one-shot options; any thread.
bool AskRunningDaemon(const std::string& text, std::string& answer, int timeoutMs);

// Socket paths; tests point them elsewhere before Command_Initialize.
void SetCommandSocketPaths(const std::string& socketPath, const std::string& linkPath);

// The daemon's event loop and the process-wide run flags.
//
// MainLoop() runs on the main thread: it waits on an epoll set (command
// socket, sync socket and descriptors other components contribute), then
// drives the player, the scheduler, channel-output start, sync pings, GPIO
// polling and the statistics countdown.  It returns once runMainLYRDLoop is 0.
#pragma once

#include <atomic>

// Both flags are written by HTTP worker threads (restart, shutdown), the
// signal and crash handlers and tear-down, and read by the main loop: atomic
// (lock-free, so a signal handler may store them).  ShutdownLYRDCallback
// stores restartLYRD before runMainLYRDLoop, so a loop that sees 0 sees the
// restart request too.
// Non-zero while the loop runs; 0 requests the end; -1 after tear-down.
extern std::atomic<int> runMainLYRDLoop;
// Re-execute the daemon after tear-down.
extern std::atomic<bool> restartLYRD;

void ShutdownLYRDCallback(bool restart);
void MainLoop();

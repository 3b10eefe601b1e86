// Safety checks of the command socket's directory and file at start.
//
// Only the daemon's own account and its group reach the socket: the
// directory is writable by both (members of the group bind their reply
// sockets beside the daemon's), sticky so no member can remove or replace
// what the daemon put there, and closed to everyone else; the socket file is
// read-write for owner and group only.  A directory with another mode (a
// runtime directory made 0755 by the service manager) is set quietly; a
// world-writable one without the sticky bit is fixed with a warning, or
// refused when it cannot be fixed.  Its group becomes the daemon's.  A
// directory that is a symbolic link or not a directory is refused; one owned
// by another user is taken over when the daemon runs as root and refused
// otherwise.  After the bind the socket file must be a socket owned by the
// daemon's user.
//
// Threading: start-up (main thread) only.
#pragma once

#include <sys/types.h>

#include <string>

class RuntimeDir {
public:
    static constexpr mode_t DIR_MODE = 01770;
    static constexpr mode_t SOCKET_MODE = 0660;

    struct Verdict {
        bool refuse = false;
        bool takeOwnership = false;
        bool setGroup = false;  // to the daemon's group
        bool setMode = false;   // to DIR_MODE
        bool unsafe = false;    // others could replace the socket as it is
        std::string reason;     // why refused, or what is unsafe
    };
    // Pure: from lstat's st_mode, st_uid and st_gid and the daemon's
    // effective user and group.
    static Verdict JudgeDir(mode_t mode, uid_t owner, gid_t group, uid_t euid, gid_t egid);
    static Verdict JudgeSocket(mode_t mode, uid_t owner, uid_t euid);

    // Creates the directory when missing, then judges and fixes it; false
    // (logged) when it must not be used.
    static bool Prepare(const std::string& dir);
    // The bound socket file: its mode set to SOCKET_MODE; false (logged)
    // when it is not ours.
    static bool CheckSocket(const std::string& path);
};

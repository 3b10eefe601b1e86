// The master's side of a show spread over several boards: which boards
// take part (from the sync table of known systems) and which of the
// master's own files each of them needs, with sizes and SHA-256.
//
// Boards: every system that announced itself in remote mode; and the
// player-mode boards named in the "ShowCopyPlayers" setting (boards that
// run this show's playlists themselves, started by the master's commands).
// Any other player on the network may be another show and is left alone.
// A board with several addresses is taken once, at its first address.
//
// Threading: Boards() is pure; Load() reads the media directory and hashes
// through the (thread-safe) hash table.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lockstep/LockstepSystems.h"
#include "showsync/ShowManifest.h"

class FileHashCache;

class ShowPlan {
public:
    struct Board {
        std::string address, hostname, mode;  // mode: "remote" or "player"
        std::string version;
        bool runsPlaylists = false;
    };

    // One file of the master's that a board needs.
    struct Needed {
        std::string folder, name, from;
        uint64_t size = 0;
        std::string sha256;
        std::string path() const { return folder + "/" + name; }
    };

    static std::vector<Board> Boards(const std::vector<LockstepSystem>& remotes, const std::string& players);
    // A board of `boards` by address or host name (exact); null when none.
    static const Board* Find(const std::vector<Board>& boards, const std::string& addressOrName);

    // Reads the playlists, the schedule and the sequences' media headers.
    static ShowPlan Load(const std::string& mediaDir, FileHashCache& hashes);

    // The files a board of this role needs (the master's size and hash).
    std::vector<Needed> For(const ShowManifest::Role& role);
    // What the master itself lacks or cannot read of its show, as text.
    const std::vector<std::string>& Problems() const { return problems; }

private:
    std::string mediaDir;
    FileHashCache* hashes = nullptr;
    std::vector<ShowManifest::Item> items;
    std::vector<std::string> problems;
};

#include "playlist/PlaylistFront.h"

#include <atomic>

namespace {
std::atomic<PlaylistFront*> front{nullptr};
}

void SetPlaylistFront(PlaylistFront* f) {
    front = f;
}

PlaylistFront* GetPlaylistFront() {
    return front;
}

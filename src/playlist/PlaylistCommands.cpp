/*
 * Registers the playlist control and volume commands with the global command manager, each as a
 * function command whose body captures the front by reference. Parsing and checking of arguments
 * live in the small helpers in the anonymous namespace, and registration ties each helper to a
 * name, a description and argument metadata. Commands without arguments go through Simple, which
 * runs an action and reports fixed text. The rest build Error or Ok results from how their
 * arguments parse and what the front answers.
 */
#include "playlist/PlaylistCommands.h"

#include <functional>
#include <memory>

#include "commands/Command.h"
#include "commands/CommandArgs.h"
#include "commands/CommandManager.h"
#include "common.h"
#include "mediaoutput/MediaOutput.h"
#include "platform/Logging.h"
#include "playlist/PlaylistFront.h"

namespace {

using Args = std::vector<std::string>;
using Result = Command::Result;

using CommandArgs::Error;
using CommandArgs::FunctionCommand;
using CommandArgs::Ok;
using CommandArgs::ParseFlag;
using CommandArgs::ParseInt;

// Wraps construction so each registration reads as one call; the resulting pointer is passed to
// addCommand, or first given argument metadata.
FunctionCommand* Make(const std::string& name, const std::string& description, FunctionCommand::Body body) {
    return new FunctionCommand(name, description, std::move(body));
}

std::unique_ptr<Result> StartPlaylist(PlaylistFront& p, const Args& a) {
    if (a.empty() || a[0].empty()) return Error("Start Playlist needs a playlist name");
    // An omitted (or empty) repeat leaves the playlist file's own "repeat"
    // in force.
    bool repeat = false, ifNotRunning = false;
    // Repeat counts as given only when it is present and non-empty; it is then sent as 1 or 0,
    // otherwise as -1. Example: args {"Show", "", "true"} give repeat -1 and ifNotRunning true.
    bool repeatGiven = a.size() > 1 && !a[1].empty();
    if (repeatGiven && !ParseFlag(a[1], repeat)) return Error("Start Playlist: repeat must be true or false");
    if (a.size() > 2 && !ParseFlag(a[2], ifNotRunning))
        return Error("Start Playlist: ifNotRunning must be true or false");
    // With ifNotRunning set, the command succeeds without starting again only when the same
    // playlist name is already playing; a different playing playlist falls through to the start
    // call.
    if (ifNotRunning && p.IsPlaying() && p.GetPlaylistName() == a[0])
        return Ok("Playlist '" + a[0] + "' is already playing");
    if (!p.StartPlaylist(a[0], repeatGiven ? (repeat ? 1 : 0) : -1, -1, -1, 0))
        return Error("Playlist '" + a[0] + "' did not start");
    return Ok("Playlist '" + a[0] + "' started");
}

std::unique_ptr<Result> Insert(PlaylistFront& p, const Args& a, bool immediate) {
    if (a.empty() || a[0].empty()) return Error("A playlist name is needed");
    // Immediate insertion and insertion after the current entry differ only in which front call is
    // made; the reply is Ok whenever a name is given.
    if (immediate) {
        p.InsertPlaylistImmediate(a[0], -1, -1);
    } else {
        p.InsertPlaylistAsNext(a[0], -1, -1);
    }
    return Ok("Playlist '" + a[0] + "' inserted");
}

std::unique_ptr<Result> VolumeSet(const Args& a) {
    int v;
    if (a.empty() || !ParseInt(a[0], v)) return Error("Volume Set needs a volume from 0 to 100");
    bool saved = true;
    // Out-of-range values are clamped rather than refused: 150 becomes 100 and -3 becomes 0.
    // setVolume returns the level actually in effect and reports through saved whether it was
    // stored.
    int now = setVolume(v < 0 ? 0 : v > 100 ? 100 : v, &saved);
    if (!saved) return Error("Volume " + std::to_string(now) + " is in effect but could not be saved");
    return Ok("Volume " + std::to_string(now));
}

std::unique_ptr<Result> VolumeAdjust(const Args& a) {
    int d;
    if (a.empty() || !ParseInt(a[0], d)) return Error("Volume Adjust needs a change such as 5 or -5");
    // The sum is taken as a long before clamping. Example: volume 95 plus 10 gives 105, which is
    // set as 100.
    long target = (long)getVolume() + d;
    bool saved = true;
    int now = setVolume(target < 0 ? 0 : target > 100 ? 100 : (int)target, &saved);
    if (!saved) return Error("Volume " + std::to_string(now) + " is in effect but could not be saved");
    return Ok("Volume " + std::to_string(now));
}

// Used by the commands that take no arguments: the action runs first, then the fixed text comes
// back as an Ok result.
std::unique_ptr<Result> Simple(const std::function<void()>& f, const std::string& text) {
    f();
    return Ok(text);
}

}  // namespace

void RegisterPlaylistCommands(PlaylistFront& p) {
    CommandManager& cm = CommandManager::INSTANCE;

    Command* start =
        Make("Start Playlist", "Starts a playlist", [&p](const Args& a) { return StartPlaylist(p, a); });
    start->args.push_back(Command::CommandArg("name", "string", "Playlist"));
    // No default: an omitted repeat keeps the playlist file's own.
    Command::CommandArg repeat("repeat", "bool", "Repeat", true);
    start->args.push_back(repeat);
    Command::CommandArg ifNotRunning("ifNotRunning", "bool", "If Not Running", true);
    ifNotRunning.defaultValue = "false";
    start->args.push_back(ifNotRunning);
    cm.addCommand(start);

    cm.addCommand(Make("Stop Now", "Stops the playlist at once",
                       [&p](const Args&) { return Simple([&p] { p.StopNow(1); }, "Playlist stopped"); }));
    // The two graceful stops differ only in the second argument: 0 here and 1 in the after-loop
    // form below.
    cm.addCommand(
        Make("Stop Gracefully", "Stops after the current entry and the lead-out", [&p](const Args&) {
            return Simple([&p] { p.StopGracefully(1, 0); }, "Playlist stopping gracefully");
        }));
    cm.addCommand(Make("Stop Gracefully After Loop", "Stops after the current loop and the lead-out",
                       [&p](const Args&) {
                           return Simple([&p] { p.StopGracefully(1, 1); }, "Playlist stopping after loop");
                       }));
    cm.addCommand(Make("Next Playlist Item", "Skips to the next entry",
                       [&p](const Args&) { return Simple([&p] { p.NextItem(); }, "Next item"); }));
    cm.addCommand(Make("Prev Playlist Item", "Goes back to the previous entry",
                       [&p](const Args&) { return Simple([&p] { p.PrevItem(); }, "Previous item"); }));
    cm.addCommand(Make("Restart Playlist Item", "Plays the current entry again from its start",
                       [&p](const Args&) { return Simple([&p] { p.RestartItem(); }, "Item restarted"); }));
    cm.addCommand(Make("Pause Playlist", "Pauses the playlist",
                       [&p](const Args&) { return Simple([&p] { p.Pause(); }, "Playlist paused"); }));
    cm.addCommand(Make("Resume Playlist", "Resumes a paused playlist",
                       [&p](const Args&) { return Simple([&p] { p.Resume(); }, "Playlist resumed"); }));
    cm.addCommand(
        Make("Toggle Playlist Pause", "Pauses a playing playlist, resumes a paused one", [&p](const Args&) {
            // Status code 5 is taken as paused and leads to Resume; any other status leads to
            // Pause. The reply names the action taken.
            bool paused = p.GetStatus() == 5;
            if (paused) {
                p.Resume();
            } else {
                p.Pause();
            }
            return Ok(paused ? "Playlist resumed" : "Playlist paused");
        }));

    Command* next = Make("Insert Playlist After Current", "Plays a playlist after the current entry",
                         [&p](const Args& a) { return Insert(p, a, false); });
    next->args.push_back(Command::CommandArg("name", "string", "Playlist"));
    cm.addCommand(next);
    Command* now = Make("Insert Playlist Immediate", "Plays a playlist now, then carries on",
                        [&p](const Args& a) { return Insert(p, a, true); });
    now->args.push_back(Command::CommandArg("name", "string", "Playlist"));
    cm.addCommand(now);

    Command* vol = Make("Volume Set", "Sets the volume", VolumeSet);
    Command::CommandArg volume("volume", "int", "Volume");
    // These 0..100 bounds are argument metadata only; VolumeSet also clamps on its own.
    volume.min = 0;
    volume.max = 100;
    vol->args.push_back(volume);
    cm.addCommand(vol);
    Command* adj = Make("Volume Adjust", "Raises or lowers the volume", VolumeAdjust);
    // A change may be negative, so its bounds run from -100 to 100; VolumeAdjust still clamps the
    // resulting level.
    Command::CommandArg delta("volume", "int", "Change");
    delta.min = -100;
    delta.max = 100;
    adj->args.push_back(delta);
    cm.addCommand(adj);
}

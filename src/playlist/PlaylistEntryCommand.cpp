/*
 * Runs one named command from the global registry when the entry is reached and finishes at once
 * through PlayAtOnce. Init reads the name and the argument list and drops arguments that are not
 * text. run keeps the outcome in lastResult and lastFailed and logs a failure without stopping the
 * playlist.
 */
#include "playlist/PlaylistEntryCommand.h"

#include "commands/CommandManager.h"
#include "platform/Logging.h"
#include "playlist/PlaylistValues.h"

PlaylistEntryCommand::PlaylistEntryCommand(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    type = "command";
}

bool PlaylistEntryCommand::Init(Json::Value& config) {
    command = PlaylistValues::Text(config, "command", "", "command entry");
    if (command.empty()) return PlaylistValues::Reject("command", "Missing command entry");
    // Cleared first so a second Init does not append to the arguments of an earlier one.
    args.clear();
    if (config.isMember("args")) {
        const Json::Value& a = config["args"];
        if (!a.isArray()) {
            // An args value that is not a list is reported but does not refuse the entry; the
            // command then runs with no arguments.
            PlaylistValues::Report(
                "args", "Command entry '" + command + "': \"args\" is not a list; no arguments used");
        } else {
            for (const auto& v : a) {
                std::string text;
                if (!PlaylistValues::ArgText(v, text)) {
                    PlaylistValues::Report(
                        "args", "Command entry '" + command + "': an argument is not text; skipped");
                    continue;
                }
                args.push_back(text);
            }
        }
    }
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryCommand::StartPlaying() {
    return PlayAtOnce([this] { run(); });
}

void PlaylistEntryCommand::run() {
    LogDebug(VB_PLAYLIST, "Running command '%s'\n", command.c_str());
    std::unique_ptr<Command::Result> result;
    // An exception from the command becomes an error result, so it counts as a failure instead of
    // leaving the playlist thread.
    try {
        result = CommandManager::INSTANCE.run(command, args);
    } catch (const std::exception& ex) {
        result = std::make_unique<Command::ErrorResult>(ex.what());
    }
    // A null result also counts as failed, with "no result" as its text.
    lastFailed = !result || result->isError();
    lastResult = result ? result->get() : "no result";
    if (lastFailed) {
        LogWarn(VB_PLAYLIST, "Playlist command '%s' failed: %s\n", command.c_str(), lastResult.c_str());
    }
}

Json::Value PlaylistEntryCommand::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["command"] = command;
    Json::Value a(Json::arrayValue);
    for (const auto& s : args) a.append(s);
    result["args"] = a;
    return result;
}

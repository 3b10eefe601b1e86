// Messages as the MQTT broker delivers them, through the client's handler:
// the set/command and set/playlist topics (with the command allow-list and
// the JSON arguments), the callbacks Home Assistant's entities use, and
// retained messages that are refused.  Byte 0: bit 0 marks the messages
// retained, bit 1 sets an API token (the allow-list applies).  Then up to 8
// messages split by "\n--\n", each "<topic below the base>\n<payload>".
//
// Neutralised: no broker is connected (publishing does nothing); the
// playlist named by "name/set" comes from the sandbox's empty playlists
// folder; no commands are registered but one harmless echo, so what the
// fuzzer reaches is the routing, the policy and the argument parsing.
#include <memory>

#include "FuzzSupport.h"
#include "Player.h"
#include "commands/Command.h"
#include "commands/CommandManager.h"
#include "mqtt/MosquittoClient.h"
#include "playlist/Playlist.h"
#include "settings.h"

namespace {

class Echo : public Command {
public:
    Echo() : Command("Volume Set", "takes its arguments") {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        return std::make_unique<Result>(std::to_string(args.size()));
    }
};

MosquittoClient* setUp() {
    fuzz::MediaDir();
    Player::INSTANCE.Init();
    CommandManager::INSTANCE.addCommand(new Echo());
    auto* client = new MosquittoClient("localhost", 1883, "yard");
    int calls = 0;
    client->AddCallback("/set/volume", [calls](const std::string&, const std::string& p) mutable {
        int v = 0;
        calls += p.empty() ? 0 : (sscanf(p.c_str(), "%d", &v) == 1);
    });
    return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MosquittoClient* client = setUp();
    if (size == 0) return 0;
    bool retained = data[0] & 1;
    SetSetting("APIToken", (data[0] & 2) ? "fuzz-token-1234" : "");
    for (const std::string& msg : fuzz::Pieces(data + 1, size - 1, 8)) {
        size_t nl = msg.find('\n');
        std::string topic = msg.substr(0, nl);
        std::string payload = nl == std::string::npos ? "" : msg.substr(nl + 1);
        client->HandleIncoming(client->GetBaseTopic() + "/" + topic, payload, retained);
    }
    if (Player::INSTANCE.GetStatus() != 0) Player::INSTANCE.StopNow(true);
    fuzz::ResetLogLevels();
    return 0;
}
